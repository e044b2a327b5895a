/* Page restore: runs last in the main script. The remembered page replaces the page
   the server rendered on a bare "/" only (a typed or bookmarked address such as
   /?page=templates or /log opens that page), and never when the server chose the setup page. */
(function () {
  var bare = window.location.pathname === '/' && !/(^|[?&])page=/.test(window.location.search);
  if (!bare) return;
  var setup = document.getElementById('page-setup');
  if (setup && setup.classList.contains('active')) return;
  var saved = null;
  try { saved = localStorage.getItem('tovrane-current-page'); } catch (e) { return; }
  if (!saved || !document.getElementById('page-' + saved)) return;
  showPage(saved);
  if (saved === 'setup') {
    document.body.classList.add('settings-mode');
    var step = null;
    try { step = localStorage.getItem('tovrane-wizard-step'); } catch (e) { /* storage refused */ }
    if (step !== null) _markSettingsEntry(step);
  } else {
    var entry = document.querySelector('.nav-item[data-page="' + saved + '"]');
    if (entry) _setOnlyActiveNav(entry);
  }
})();
