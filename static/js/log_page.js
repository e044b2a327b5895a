/* Full log page: reloads the whole log ring each time the page is shown. The Details link
   of a failed drop opens it filtered to the lines that name that drop (?drop=<stem>). */
window._logDropFilter = (function () {
  try {
    var params = new URLSearchParams(window.location.search);
    return params.get('page') === 'log' ? (params.get('drop') || '') : '';
  } catch (e) { return ''; }
})();

function _showLogFilterNote() {
  var note = document.getElementById('log-filter-note');
  var stem = document.getElementById('log-filter-stem');
  if (!note || !stem) return;
  stem.textContent = window._logDropFilter || '';
  if (window._logDropFilter) _show(note); else _hide(note);
}

function clearDropLogFilter() {
  window._logDropFilter = '';
  try { history.replaceState(null, '', '/?page=log'); } catch (e) { /* address unchanged */ }
  syncFullLog();
}

function syncFullLog() {
  _showLogFilterNote();
  return fetch('/api/worker/log-buffer').then(function (r) { return r.json(); }).then(function (entries) {
    if (!Array.isArray(entries)) return;
    var viewer = document.getElementById('log-viewer-full');
    if (!viewer) return;
    viewer.textContent = '';
    entries.forEach(function (entry) { appendLog(entry, 'log-viewer-full'); });
  }).catch(function () { /* viewer unchanged */ });
}
