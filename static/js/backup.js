/* Backup and Restore: settings file upload and the starter voice packs. */
function uploadVoiceConfig(input) {
  var chooser = input && input.nodeType === 1 ? input : document.getElementById('settings-config-upload');
  if (!chooser || !chooser.files || !chooser.files.length) return;
  var file = chooser.files[0];
  var fromSettingsPage = chooser.id === 'settings-config-upload';
  var form = new FormData();
  form.append('file', file, file.name);
  form.append('filename', file.name);
  fetch('/api/voice-config/upload', { method: 'POST', body: form })
    .then(function (r) { return r.json(); })
    .then(function (d) {
      if (d && d.ok) {
        toast('Settings loaded - reloading...', 'ok');
        setTimeout(function () { window.location.href = fromSettingsPage ? '/' : '/setup#voice'; }, 1200);
      } else {
        toast((d && d.error) || 'Upload failed', 'err');
      }
    })
    .catch(function (e) { toast('Upload failed: ' + (e && e.message ? e.message : e), 'err'); })
    .then(function () { chooser.value = ''; });
}

function _packLabel(id) {
  return String(id).replace(/-/g, ' ').replace(/\b([a-z])/g, function (m) { return m.toUpperCase(); });
}

function loadStarterPacks() {
  var grid = document.getElementById('starter-packs-grid');
  if (!grid) return;
  fetch('/api/starter-packs').then(function (r) { return r.json(); }).then(function (d) {
    var packs = d && d.ok && Array.isArray(d.packs) ? d.packs : [];
    if (!packs.length) {
      grid.textContent = 'No starter packs available.';
      return;
    }
    grid.textContent = '';
    packs.forEach(function (p) {
      var btn = document.createElement('button');
      btn.type = 'button';
      btn.className = 'starter-pack-btn';
      btn.setAttribute('data-action', 'pickStarterPack');
      btn.setAttribute('data-args', 'this');
      btn.setAttribute('data-pack', p.id);
      var title = document.createElement('span');
      title.className = 'starter-pack-name';
      title.textContent = _packLabel(p.id);
      btn.appendChild(title);
      [p.description, p.artwork_type].forEach(function (extra) {
        if (!extra) return;
        var s = document.createElement('span');
        s.className = 'starter-pack-meta';
        s.textContent = extra;
        btn.appendChild(s);
      });
      grid.appendChild(btn);
    });
  }).catch(function () { grid.textContent = "Couldn't load starter packs."; });
}

function pickStarterPack(btn) {
  var id = btn && btn.getAttribute ? btn.getAttribute('data-pack') : String(btn || '');
  var grid = document.getElementById('starter-packs-grid');
  var buttons = grid ? grid.querySelectorAll('.starter-pack-btn') : [];
  var nameEl = btn && btn.querySelector ? btn.querySelector('.starter-pack-name') : null;
  var label = nameEl ? nameEl.textContent : '';
  Array.prototype.forEach.call(buttons, function (b) { b.disabled = true; });
  if (nameEl) nameEl.textContent = 'Loading...';
  fetch('/api/starter-packs/' + encodeURIComponent(id)).then(function (r) {
    if (!r.ok) throw new Error('Pack ' + id + ' returned ' + r.status);
    return r.text();
  }).then(function (text) {
    var form = new FormData();
    form.append('file', new Blob([text], { type: 'application/json' }), id + '.json');
    form.append('filename', id + '.json');
    return fetch('/api/voice-config/upload', { method: 'POST', body: form });
  }).then(function (r) { return r.json(); }).then(function (d) {
    if (!d || !d.ok) throw new Error((d && d.error) || 'Upload failed');
    toast('Starter pack loaded - reloading...', 'ok');
    setTimeout(function () { window.location.href = '/setup#voice'; }, 1000);
  }).catch(function (e) {
    toast("Couldn't load starter pack: " + (e && e.message ? e.message : e), 'err');
    Array.prototype.forEach.call(buttons, function (b) { b.disabled = false; });
    if (nameEl) nameEl.textContent = label;
  });
}

document.addEventListener('DOMContentLoaded', loadStarterPacks);
