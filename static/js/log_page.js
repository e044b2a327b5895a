/* Full log page: reloads the whole log ring each time the page is shown. */
function syncFullLog() {
  return fetch('/api/worker/log-buffer').then(function (r) { return r.json(); }).then(function (entries) {
    if (!Array.isArray(entries)) return;
    var viewer = document.getElementById('log-viewer-full');
    if (!viewer) return;
    viewer.textContent = '';
    entries.forEach(function (entry) { appendLog(entry, 'log-viewer-full'); });
  }).catch(function () { /* viewer unchanged */ });
}
