/* Update banner: checks for a newer build at most once a day and offers it. */
var UPDATE_CHECK_INTERVAL_MS = 24 * 60 * 60 * 1000;
var UPDATE_LAST_CHECK_KEY = 'tovrane_version_last_check';
var UPDATE_DISMISSED_KEY = 'tovrane_version_dismissed';
var _updatePageVersion = String(TOVRANE_BOOT.version || '0.0.0');
var _updateOffered = null; // {version, forced}

function _updateStore(key, value) {
  try {
    if (value === undefined) return localStorage.getItem(key);
    localStorage.setItem(key, value);
  } catch (e) { /* storage refused */ }
  return null;
}

// Addresses inside attributes: & " ' < > escaped.
function _updateAttr(url) {
  return String(url || '').replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/'/g, '&#39;')
    .replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

// Only web addresses become links.
function _updateHref(url, fallback) {
  var u = String(url || '');
  return /^https?:\/\//i.test(u) ? u : fallback;
}

// Compares the first three dot-separated parts by their leading digits; a missing part
// counts as neither greater nor smaller.
function _updateIsNewer(candidate, current) {
  var a = String(candidate || '').split('.');
  var b = String(current || '').split('.');
  for (var i = 0; i < 3; i++) {
    if (a[i] === undefined || b[i] === undefined) continue;
    var x = parseInt((a[i].match(/^\d+/) || ['0'])[0], 10);
    var y = parseInt((b[i].match(/^\d+/) || ['0'])[0], 10);
    if (x !== y) return x > y;
  }
  return false;
}

function _updateMsg() { return document.getElementById('update-banner-msg'); }

function _showUpdateBanner(info) {
  var banner = document.getElementById('update-banner');
  var msg = _updateMsg();
  if (!banner || !msg) return;
  var html = 'Tovrane v' + escHtml(info.version) + ' is available (you have v' + escHtml(_updatePageVersion) + '). ' +
    '<a href="' + _updateAttr(_updateHref(info.download_url, '#')) +
    '" target="_blank" rel="noopener">Download</a>';
  var notes = _updateHref(info.changelog_url, '');
  if (notes) {
    html += ' &middot; <a href="' + _updateAttr(notes) + '" target="_blank" rel="noopener">What\'s new</a>';
  }
  if (info.forced) html += ': <strong>Update required</strong>';
  msg.innerHTML = html;
  _updateOffered = info;
  banner.classList.remove('is-hidden');
  banner.style.display = 'flex';
}

function dismissUpdateBanner() {
  if (_updateOffered && _updateOffered.forced) return;
  var banner = document.getElementById('update-banner');
  if (banner) {
    banner.classList.add('is-hidden');
    banner.style.display = '';
  }
  if (_updateOffered) _updateStore(UPDATE_DISMISSED_KEY, String(_updateOffered.version));
}

function tovraneCheckForUpdates() {
  var legacy = false;
  return fetch('/api/updates/check', { cache: 'no-store' })
    .then(function (r) {
      if (r.ok) return r.json();
      legacy = true;
      return fetch('/api/version', { cache: 'no-store' }).then(function (r2) { return r2.json(); });
    })
    .then(function (data) {
      if (!data || typeof data !== 'object') return;
      _updateStore(UPDATE_LAST_CHECK_KEY, String(Date.now()));
      var version, available;
      if (legacy) {
        version = data.version;
        available = _updateIsNewer(version, _updatePageVersion);
      } else {
        version = data.latest;
        available = !!data.update_available;
      }
      if (!available) return;
      var forced = !!data.force_update;
      if (!forced && String(version) === _updateStore(UPDATE_DISMISSED_KEY)) return;
      _showUpdateBanner({
        version: version,
        download_url: data.download_url,
        changelog_url: data.changelog_url || data.release_notes,
        forced: forced,
      });
    })
    .catch(function () { /* a failed check ends silently */ });
}

function tovraneStartUpdate() {
  return fetch('/api/updates/download', { method: 'POST', headers: { 'X-CSRF-Token': _csrfToken } })
    .then(function (r) { return r.json(); })
    .then(function (data) {
      if (!data || data.ok === false) {
        alert((data && data.error) || 'Could not start update.');
        return;
      }
      tovranePollDownload();
    })
    .catch(function () { alert('Update request failed. Check your connection.'); });
}

function tovranePollDownload() {
  var msg = _updateMsg();
  var timer = setInterval(function () {
    fetch('/api/updates/download/status', { cache: 'no-store' })
      .then(function (r) { return r.json(); })
      .then(function (s) {
        if (!msg) return;
        if (s.error) {
          msg.innerHTML = 'Update failed: ' + escHtml(s.error);
          clearInterval(timer);
        } else if (s.completed) {
          // The staged file's path, shown as text for the user to open; nothing runs it.
          msg.innerHTML = 'Update downloaded. Restart Tovrane to apply. Open file: <span class="update-banner-path">' +
            escHtml(s.filename) + '</span>';
          clearInterval(timer);
        } else if (s.in_progress && s.total) {
          msg.innerHTML = 'Downloading update... ' + Math.round((s.progress / s.total) * 100) + '%';
        } else if (s.in_progress) {
          msg.innerHTML = 'Downloading update...';
        }
      })
      .catch(function () { clearInterval(timer); });
  }, 1500);
}

(function () {
  function start() {
    var last = parseInt(_updateStore(UPDATE_LAST_CHECK_KEY) || '0', 10) || 0;
    if (Date.now() - last >= UPDATE_CHECK_INTERVAL_MS) tovraneCheckForUpdates();
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
