/* Event delegation: elements name a global function in data-action (with optional
   data-args and data-on); inline handler attributes are never used. */
(function () {
  'use strict';
  var DRAG_EVENTS = ['drop', 'dragover', 'dragleave', 'dragenter'];

  function hasWord(list, word) {
    return (' ' + String(list).trim().split(/\s+/).join(' ') + ' ').indexOf(' ' + word + ' ') !== -1;
  }

  // data-args: split at every comma (no quoting protects a comma), trim, then
  // "this" -> element, 'x' -> x, numbers -> Number, true/false -> booleans.
  function parseArgs(el) {
    var raw = el.getAttribute('data-args');
    if (raw === null || raw === '') return [];
    return raw.split(',').map(function (piece) {
      var p = piece.trim();
      if (p === 'this') return el;
      if (p.length >= 2 && p.charAt(0) === "'" && p.charAt(p.length - 1) === "'") p = p.slice(1, -1);
      if (p.trim() !== '' && !isNaN(Number(p))) return Number(p);
      if (p === 'true') return true;
      if (p === 'false') return false;
      return p;
    });
  }

  function dispatch(el) {
    var name = el.getAttribute('data-action');
    var fn = window[name];
    if (typeof fn !== 'function') {
      console.warn('data-action: unknown function', name);
      return;
    }
    fn.apply(el, parseArgs(el));
  }

  function closestWhere(start, test) {
    var el = start && start.nodeType === 1 ? start : start && start.parentElement;
    while (el && el !== document) {
      if (el.nodeType === 1 && test(el)) return el;
      el = el.parentElement;
    }
    return null;
  }

  document.addEventListener('click', function (ev) {
    var el = closestWhere(ev.target, function (n) { return n.hasAttribute('data-action'); });
    if (!el) return;
    var on = el.getAttribute('data-on');
    if (on !== null && !hasWord(on, 'click')) return;
    ev.preventDefault();
    dispatch(el);
  });

  // An element that acts as a button without being one (a drop zone that opens its file
  // chooser) answers Enter and Space as a button does. It acts when the key comes up, pressed
  // on that element: Chromium opens a file chooser from a key's release, not from its press.
  function keyButton(ev) {
    if (ev.key !== 'Enter' && ev.key !== ' ') return null;
    var el = ev.target;
    if (!el || el.nodeType !== 1 || el.getAttribute('role') !== 'button' || !el.hasAttribute('data-action')) return null;
    if (/^(BUTTON|A|INPUT|SELECT|TEXTAREA)$/.test(el.tagName)) return null;
    var on = el.getAttribute('data-on');
    return on !== null && !hasWord(on, 'click') ? null : el;
  }
  var keyPressedOn = null;
  document.addEventListener('keydown', function (ev) {
    var el = keyButton(ev);
    keyPressedOn = el && !ev.defaultPrevented ? el : null;
    if (keyPressedOn) ev.preventDefault();  // Space would scroll the page
  });
  document.addEventListener('keyup', function (ev) {
    var el = keyButton(ev);
    var pressed = keyPressedOn;
    keyPressedOn = null;
    if (!el || el !== pressed) return;
    ev.preventDefault();
    dispatch(el);
  });

  ['change', 'input'].forEach(function (type) {
    document.addEventListener(type, function (ev) {
      var el = closestWhere(ev.target, function (n) {
        return n.getAttribute('data-on') === type && n.hasAttribute('data-action');
      });
      if (el) dispatch(el);
    });
  });

  DRAG_EVENTS.forEach(function (type) {
    document.addEventListener(type, function (ev) {
      var el = closestWhere(ev.target, function (n) {
        var on = n.getAttribute('data-on');
        return on !== null && hasWord(on, type);
      });
      if (!el) return;
      ev.preventDefault();
      var name = el.getAttribute('data-action-' + type);
      if (!name) return;
      var fn = window[name];
      if (typeof fn === 'function') fn.call(el, ev);
      else console.warn('data-action: unknown function', name);
    });
  });
})();
