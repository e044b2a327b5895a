/* Reveal button for password fields: wraps each password input in .pw-wrap with a
   toggle that shows or hides its value. */
function _pwSetIcon(btn, name) {
  while (btn.firstChild) btn.removeChild(btn.firstChild);
  var svg = tovraneIcons.build(name);
  if (svg) btn.appendChild(svg);
}

function togglePwReveal() {
  var input = this && this.previousElementSibling;
  if (!input || input.tagName !== 'INPUT') return;
  if (input.type !== 'password') {
    input.type = 'password';
    _pwSetIcon(this, 'eye');
    this.setAttribute('aria-label', 'Show value');
    this.setAttribute('aria-pressed', 'false');
  } else {
    input.type = 'text';
    _pwSetIcon(this, 'eye-off');
    this.setAttribute('aria-label', 'Hide value');
    this.setAttribute('aria-pressed', 'true');
  }
}

(function () {
  function decorate() {
    Array.prototype.forEach.call(document.querySelectorAll('input[type="password"]'), function (input) {
      if (input.closest('.pw-wrap') || !input.parentNode) return;
      var wrap = document.createElement('span');
      wrap.className = 'pw-wrap';
      input.parentNode.insertBefore(wrap, input);
      wrap.appendChild(input);
      var btn = document.createElement('button');
      btn.type = 'button';
      btn.className = 'pw-toggle';
      btn.setAttribute('data-action', 'togglePwReveal');
      btn.setAttribute('aria-label', 'Show value');
      btn.setAttribute('aria-pressed', 'false');
      _pwSetIcon(btn, 'eye');
      wrap.appendChild(btn);
    });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', decorate);
  else decorate();
})();
