/* Dashboard batch card: load a folder into the batch queue, start, pause, resume and cancel
   a run, and poll its status. Every stem and error is shown as plain text. */
var BP_POLL_MS = 2500;
var _bpTimer = null;
var _bpLastRecent = '';
var _bpThumbStem = null;

function _bpEl(id) { return document.getElementById(id); }

function _bpMsg(text, failed) {
  var el = _bpEl('bp-msg');
  if (!el) return;
  el.textContent = text || '';
  el.className = 'hint-sm mt-8 ' + (failed ? 'text-danger' : 'text-muted');
}

function _bpSettings() {
  return {
    max_concurrent: parseInt(_bpEl('bp-concurrent').value, 10) || 1,
    delay_seconds: parseFloat(_bpEl('bp-delay').value) || 0,
    priority: _bpEl('bp-priority').value,
    watch_folder: _bpEl('bp-watch').value === 'on'
  };
}

function _bpPost(verb, body) {
  return fetch('/api/batch/processor/' + verb, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body || {})
  }).then(function (r) { return r.json(); });
}

function _bpStartPolling() {
  if (_bpTimer === null || !_bpTimer.live) _bpTimer = pageInterval(bpRefresh, BP_POLL_MS, null, 'dashboard');
}

function _bpStopPolling() {
  stopPageTimer(_bpTimer);
  _bpTimer = null;
}

// Back on the dashboard: a run the page was following is read again and followed.
function _bpPageShown() {
  if (!pageTimerCancelled(_bpTimer)) return;
  _bpStartPolling();
  bpRefresh();
}

function _bpToggle(id, on) {
  var el = _bpEl(id);
  if (el) el.classList.toggle('is-hidden', !on);
}

function bpApplyStatus(s) {
  if (!s || s.ok !== true) return;
  var state = s.state || 'idle';
  var badge = _bpEl('bp-state');
  badge.textContent = state;
  badge.className = 'badge bp-state-' + state;
  var total = Number(s.total) || 0, processed = Number(s.processed) || 0;
  _bpToggle('bp-progress', total > 0);
  _bpEl('bp-progress-label').textContent = processed + ' of ' + total + ' processed';
  _bpEl('bp-elapsed').textContent = s.elapsed_seconds ? s.elapsed_seconds + 's elapsed' : '';
  _bpEl('bp-bar').style.width = (total > 0 ? Math.round(processed / total * 100) : 0) + '%';
  _bpEl('bp-count-ok').textContent = (s.success || 0) + ' ok';
  _bpEl('bp-count-failed').textContent = (s.failed || 0) + ' failed';
  _bpEl('bp-count-pending').textContent = (s.pending || 0) + ' pending';

  var active = Array.isArray(s.active_items) ? s.active_items : [];
  _bpToggle('bp-active', active.length > 0);
  if (active.length > 0) {
    var stem = String(active[0].stem || '');
    _bpEl('bp-active-stem').textContent = stem;
    if (stem !== _bpThumbStem) {
      _bpThumbStem = stem;
      var img = _bpEl('bp-thumb');
      _show(img);
      _hide(_bpEl('bp-thumb-ph'));
      img.onerror = function () { _hide(img); _show(_bpEl('bp-thumb-ph')); };
      img.src = '/api/thumbnail/' + encodeURIComponent(stem);
    }
  }
  _bpToggle('bp-spinner', state === 'running');

  var recent = Array.isArray(s.recent_items) ? s.recent_items.slice().reverse() : [];
  var key = JSON.stringify(recent.map(function (i) { return [i.stem, i.status, i.error]; }));
  if (key !== _bpLastRecent) {
    _bpLastRecent = key;
    var list = _bpEl('bp-recent');
    list.textContent = '';
    recent.forEach(function (i) {
      var row = document.createElement('div');
      row.className = 'bp-row';
      var name = document.createElement('span');
      name.textContent = String(i.stem || '');
      var tag = document.createElement('span');
      tag.className = 'tag bp-status-' + String(i.status || '');
      tag.textContent = String(i.status || '');
      row.appendChild(name);
      row.appendChild(tag);
      if (i.error) {
        var err = document.createElement('span');
        err.className = 'hint-sm text-danger';
        err.textContent = String(i.error);
        row.title = String(i.error);
        row.appendChild(err);
      }
      list.appendChild(row);
    });
    _bpToggle('bp-recent', recent.length > 0);
  }

  _bpToggle('bp-start', state === 'idle' || state === 'complete' || state === 'cancelled');
  _bpToggle('bp-pause', state === 'running');
  _bpToggle('bp-resume', state === 'paused');
  _bpToggle('bp-cancel', state === 'running' || state === 'paused');
  _bpToggle('bp-export', (state === 'complete' || state === 'cancelled') && total > 0);

  if (state === 'running' || state === 'paused') _bpStartPolling();
  else _bpStopPolling();
}

function bpRefresh() {
  return fetch('/api/batch/processor/status')
    .then(function (r) { return r.json(); })
    .then(bpApplyStatus)
    .catch(function () {});
}

function bpLoadFolder() {
  var folder = _bpEl('bp-folder').value.trim();
  if (!folder) { _bpMsg('Enter a folder path first.'); return; }
  _bpMsg('Scanning…');
  var body = _bpSettings();
  body.folder = folder;
  _bpPost('load', body).then(function (d) {
    if (d && d.ok) {
      var n = Number(d.loaded) || 0;
      _bpMsg('Loaded ' + n + ' item' + (n === 1 ? '' : 's') + ' (' + d.total + ' total in queue)');
      _show(_bpEl('batch-processor-card'));
      bpRefresh();
    } else {
      _bpMsg((d && d.error) || 'Load failed', true);
    }
  }).catch(function () { _bpMsg('Network error', true); });
}

function bpStart() {
  _bpPost('start', _bpSettings()).then(function (d) {
    if (d && d.ok) {
      _bpMsg(d.action === 'resumed' ? 'Resumed' : 'Started');
      _bpStartPolling();
      bpRefresh();
    } else {
      _bpMsg((d && d.error) || 'Start failed', true);
    }
  }).catch(function () { _bpMsg('Network error', true); });
}

function bpPause() {
  _bpPost('pause', {}).then(function (d) {
    if (d && d.ok) { _bpMsg('Paused'); bpRefresh(); }
    else _bpMsg((d && d.error) || 'Could not pause', true);
  }).catch(function () { _bpMsg('Network error', true); });
}

function bpCancel() {
  if (!confirm('Cancel remaining items in the batch queue?')) return;
  _bpPost('cancel', {}).then(function (d) {
    if (d && d.ok) { _bpMsg('Cancelled'); _bpStopPolling(); bpRefresh(); }
    else _bpMsg((d && d.error) || 'Could not cancel', true);
  }).catch(function () { _bpMsg('Network error', true); });
}

function bpInitialStatus() {
  fetch('/api/batch/processor/status')
    .then(function (r) { return r.json(); })
    .then(function (s) {
      if (!s || s.ok !== true) return;
      if ((Number(s.total) || 0) > 0 || s.state !== 'idle') {
        _show(_bpEl('batch-processor-card'));
        var field = _bpEl('bp-folder');
        if (field && !field.value && s.config && s.config.folder) field.value = s.config.folder;
        bpApplyStatus(s);
      }
    })
    .catch(function () {});
}
