/* Dashboard: drop zone and uploads, upload queue, drip schedule, live log,
   pending Shopify syncs and the ten-second poll. */

var logEventSource = null;
var _dropPreviews = {};            // stem -> object URL of a dropped file
var _queueHandedOff = new Set();   // stems the page treats as handed to the worker
var _batchQueuedNames = [];        // names offered to, or held by, the drip schedule
var _batchPollTimer = null;
var _workerStarting = false;
var _uploadStatusTimers = [];
var _logSeen = {};                 // _seq -> "ts|line" of lines already shown (stream reconnects resend the ring)
var _logSeenOrder = [];

var LOG_MAX_LINES = 500;

function _stemOf(name) {
  name = String(name || '');
  var i = name.lastIndexOf('.');
  return i > 0 ? name.slice(0, i) : name;
}

function _isMasterName(name) { return /\.tiff?$/i.test(name); }

/* ---- Upload status line ------------------------------------------------ */
function _clearUploadStatusTimers() {
  _uploadStatusTimers.forEach(clearTimeout);
  _uploadStatusTimers = [];
}

function _setUploadStatus(text, isError) {
  var el = document.getElementById('upload-status');
  if (!el) return;
  _clearUploadStatusTimers();
  el.textContent = text;
  el.classList.remove('fading');
  el.classList.toggle('err', !!isError);
  _show(el);
}

function _clearUploadStatus(delay) {
  var el = document.getElementById('upload-status');
  if (!el) return;
  _clearUploadStatusTimers();
  _uploadStatusTimers.push(setTimeout(function () {
    el.classList.add('fading');
    _uploadStatusTimers.push(setTimeout(function () {
      _hide(el);
      el.classList.remove('fading');
      el.textContent = '';
    }, 400));
  }, delay === undefined ? 2500 : delay));
}

/* ---- Drop zone ---------------------------------------------------------- */
function handleDragOver(ev) {
  this.classList.add('drag-over');
}

function handleDragLeave(ev) {
  this.classList.remove('drag-over');
}

function handleDrop(ev) {
  this.classList.remove('drag-over');
  var files = ev && ev.dataTransfer ? ev.dataTransfer.files : null;
  if (files && files.length) uploadFiles(files);
}

function handleFileSelect(ev) {
  var input = ev && ev.target;
  if (!input || !input.files || !input.files.length) return;
  uploadFiles(Array.prototype.slice.call(input.files));
  input.value = '';
}

function _rememberPreview(file) {
  var name = file && file.name ? file.name : '';
  if (!/\.(png|jpg|jpeg|tif|tiff)/i.test(name)) return;
  var stem = _stemOf(name);
  // Browsers cannot show a TIFF: a preview image of the same stem wins over it.
  if (_isMasterName(name) && _dropPreviews[stem]) return;
  try {
    if (_dropPreviews[stem]) URL.revokeObjectURL(_dropPreviews[stem]);
    _dropPreviews[stem] = URL.createObjectURL(file);
  } catch (e) { /* no preview */ }
}

// A refused upload, in the server's words.
function _uploadRefused(msg) {
  _setUploadStatus('✗ ' + msg, true);
  toast(msg, 'err');
  _clearUploadStatus(8000);
}

// Sends the files in one request with progress. `resent`: this is the one more try of an upload
// refused for a stale CSRF token.
function uploadFiles(fileList, resent) {
  var files = Array.prototype.slice.call(fileList || []);
  if (!files.length) return;
  var total = files.reduce(function (sum, f) { return sum + (f.size || 0); }, 0);
  var countText = files.length + (files.length === 1 ? ' file' : ' files');
  _setUploadStatus('Uploading ' + countText + ' (' + formatBytes(total) + ')…');
  files.forEach(_rememberPreview);

  var form = new FormData();
  files.forEach(function (f) { form.append('files', f, f.name); });
  var xhr = new XMLHttpRequest();
  xhr.open('POST', '/api/upload');
  var sent = _csrfToken;
  xhr.setRequestHeader('X-CSRF-Token', sent);
  xhr.timeout = 10 * 60 * 1000;
  xhr.upload.addEventListener('progress', function (ev) {
    if (!ev.lengthComputable || !ev.total) return;
    var fraction = Math.min(1, ev.loaded / ev.total);
    _setUploadStatus('Uploading ' + countText + ' - ' + Math.floor(fraction * 100) + '% (' +
      formatBytes(Math.round(fraction * total)) + ' / ' + formatBytes(total) + ')');
  });
  xhr.addEventListener('load', function () {
    var body = {};
    try {
      body = JSON.parse(xhr.responseText);
      if (!body || typeof body !== 'object') body = {};
    } catch (e) { body = {}; }
    // The page's token belongs to a session the program no longer has (it restarted): the
    // files go once more with the token of the session it has now.
    if (!resent && staleCsrfRefusal(xhr.status, body)) {
      renewCsrfToken(sent).then(function (token) {
        if (token) uploadFiles(files, true);
        else _uploadRefused(body.error);
      });
      return;
    }
    if (xhr.status >= 400 || body.error) {
      _uploadRefused(body.error || ('HTTP ' + xhr.status + ' ' + String(xhr.responseText || '').slice(0, 200)));
      return;
    }
    var errors = Array.isArray(body.errors) ? body.errors : [];
    var saved = Array.isArray(body.saved) ? body.saved : [];
    if (saved.length) {
      _setUploadStatus('✓ Accepted ' + saved.length + ' - starting worker…');
      toast('Dropped: ' + saved.join(', '), 'ok');
      _clearUploadStatus(errors.length ? 6000 : 3000);
    }
    if (errors.length) {
      var text = errors.join('; ');
      if (saved.length) {
        toast(text, 'err');
      } else {
        _setUploadStatus('✗ ' + text, true);
        toast(text, 'err');
        _clearUploadStatus(6000);
      }
    }
    refreshQueue();
    if (files.length > 3) {
      batchShowCard(saved);
      _show(document.getElementById('batch-processor-card'));
    }
  });
  xhr.addEventListener('error', function () {
    _setUploadStatus('✗ Upload failed - network error', true);
    toast('Upload failed - network error. Check your connection and try again.', 'err');
    _clearUploadStatus(8000);
  });
  xhr.addEventListener('timeout', function () {
    _setUploadStatus('✗ Upload timed out', true);
    toast('Upload timed out - file may be too large or connection too slow.', 'err');
    _clearUploadStatus(8000);
  });
  xhr.addEventListener('abort', function () {
    _setUploadStatus('Upload cancelled', true);
    _clearUploadStatus(3000);
  });
  xhr.send(form);
}

/* ---- Upload queue ------------------------------------------------------- */
/* Rows follow the worker's own state from /api/queue?detail=1, one row per drop (two artworks
   of one file name are two rows): queued (in incoming/), processing (staged in processing/),
   creating products (the worker runs the drop; its files are archived), then what the drop's
   outcome says: complete, partial or failed. A row is complete only when the outcome says so;
   a partial or failed drop never fades: it stays until it is retried and succeeds, dismissed,
   or removed from the queue. */
var _failedDrops = [];             // the partial and failed drops of the last queue reply
var _queueOutcomes = {};           // drop id -> {stem, result, made, expected, at} of the last reply
var _queueNow = '';                // the server's time of the last reply
var _queueFinishedAt = {};         // row key -> time its row finished (a late "processing" answer is stale)
var QUEUE_FINISHED_QUIET_MS = 20000;

function _rowKey(row) { return row.getAttribute('data-key') || row.getAttribute('data-stem') || ''; }

// A long name is cut short on a narrow screen: the whole of it stays in the tooltip.
function _setQueueName(el, text) {
  el.textContent = text;
  el.title = text;
}

function _queueRow(key, stem, create) {
  var box = document.getElementById('upload-queue');
  if (!box) return null;
  var rows = box.querySelectorAll('.queue-row');
  for (var i = 0; i < rows.length; i++) {
    if (_rowKey(rows[i]) === key) return rows[i];
  }
  if (!create) return null;
  var row = document.createElement('div');
  row.className = 'queue-row';
  row.setAttribute('data-key', key);
  row.setAttribute('data-stem', stem);
  row.setAttribute('data-since', _queueNow);
  var thumb = document.createElement('img');
  thumb.className = 'queue-thumb';
  thumb.alt = '';
  thumb.addEventListener('error', function () { thumb.classList.add('is-hidden'); });
  if (_dropPreviews[stem]) thumb.src = _dropPreviews[stem];
  else thumb.classList.add('is-hidden');
  var name = document.createElement('span');
  name.className = 'queue-name';
  _setQueueName(name, stem);
  var sep = document.createElement('span');
  sep.className = 'queue-sep';
  sep.textContent = '|';
  var status = document.createElement('span');
  status.className = 'queue-status';
  var detail = document.createElement('span');
  detail.className = 'queue-detail is-hidden';
  row.appendChild(thumb);
  row.appendChild(name);
  row.appendChild(sep);
  row.appendChild(status);
  row.appendChild(detail);
  box.appendChild(row);
  return row;
}

// Each provider's outcome of a drop, as the artist reads it: "Gelato: 2 created",
// "Printful: failed - <the vendor's reason>", "Printify: skipped - not configured".
var PROVIDER_LABELS = { gelato: 'Gelato', printful: 'Printful', printify: 'Printify' };
function _providerOutcomeLines(providers) {
  if (!providers || typeof providers !== 'object') return [];
  return Object.keys(providers).sort().map(function (key) {
    var o = providers[key] || {};
    var label = PROVIDER_LABELS[key] || key;
    var why = errorInWords(o.reason);
    if (o.state === 'created') return label + ': ' + (Number(o.count) || 0) + ' created' + (why ? ' (some failed: ' + why + ')' : '');
    if (o.state === 'failed') return label + ': failed - ' + (why || 'no reason given');
    return label + ': skipped' + (why ? ' - ' + why : '');
  });
}

function _providerOutcomeList(providers) {
  var lines = _providerOutcomeLines(providers);
  if (!lines.length) return null;
  var list = document.createElement('ul');
  list.className = 'provider-outcomes';
  lines.forEach(function (text) {
    var li = document.createElement('li');
    li.textContent = text;
    list.appendChild(li);
  });
  return list;
}

// "0/2 products made": the drop's own count, the same on the queue row and in Needs Attention.
function _dropCount(made, expected) {
  if (expected === undefined || expected === null || expected === '') return '';
  return (Number(made) || 0) + '/' + (Number(expected) || 0) + ' products made';
}

// A drop that made no product is failed, whatever else is said of it.
function _dropFailed(info) {
  return !!info && (info.result === 'failed' || (info.made !== undefined && Number(info.made) === 0 &&
    info.expected !== undefined && info.expected !== null));
}

// "Printful" or "Printful and Printify": the providers a partial drop tries again alone.
function _retryProviderNames(info) {
  var keys = info && Array.isArray(info.retry_providers) ? info.retry_providers : [];
  var names = keys.map(function (k) { return PROVIDER_LABELS[k] || k; });
  if (names.length < 2) return names.join('');
  return names.slice(0, -1).join(', ') + ' and ' + names[names.length - 1];
}

// The providers of an outcome that made none of their products (a partial drop's status).
function _failedProviderNames(info) {
  var names = _retryProviderNames(info);
  if (names) return names;
  var providers = info && info.providers && typeof info.providers === 'object' ? info.providers : {};
  return Object.keys(providers).sort().filter(function (k) {
    return providers[k] && (providers[k].state === 'failed' || _outcomeFailed(providers[k].templates));
  }).map(function (k) { return PROVIDER_LABELS[k] || k; }).join(', ');
}

function _retryButtonLabel(info) {
  var names = _retryProviderNames(info);
  return names ? 'Retry ' + names : 'Retry';
}

function _formatRetryTime(iso) {
  var t = Date.parse(String(iso || ''));
  if (isNaN(t)) return '';
  var d = new Date(t);
  return d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
}

// When a failed drop runs again: at its next retry, or (refused) on Retry only.
function _retryNote(info, when) {
  if (info.held) return ' · runs again only on Retry';
  return when ? ' · next retry ' + when : '';
}

function _dropButton(action, label, info, cls) {
  var b = document.createElement('button');
  b.type = 'button';
  b.className = 'btn ' + (cls || 'btn-ghost') + ' btn-xs';
  b.setAttribute('data-action', action);
  b.setAttribute('data-args', 'this');
  b.setAttribute('data-drop', info.drop || info.key || info.stem || '');
  b.setAttribute('data-stem', info.stem || '');
  b.textContent = label;
  return b;
}

// The refusals of a drop that has products can be let go: Dismiss.
function _canDismiss(info) { return !!(info && info.held && info.state === 'partial' && info.drop); }

// A failed drop whose files wait in the incoming folder can be taken out of the queue: Remove.
function _canRemove(info) {
  return !!(info && info.files_waiting && info.state === 'failed' && Array.isArray(info.files) && info.files.length);
}
function _removeButton(info) {
  var b = _dropButton('removeFailedDrop', 'Remove', info, 'btn-danger');
  b.setAttribute('data-files', JSON.stringify(info.files));
  return b;
}

// The row's failed details: the reason, the next retry, Retry (and Dismiss) and Details.
function _setRowFailure(row, info) {
  var detail = row.querySelector('.queue-detail');
  if (!detail) return;
  if (!info) {
    detail.textContent = '';
    _hide(detail);
    return;
  }
  var stem = row.getAttribute('data-stem');
  var when = _formatRetryTime(info.next_retry);
  var shown = detail;
  // Built aside and put in only when it changed, so a focused Retry keeps its focus.
  detail = document.createElement('div');
  var reason = document.createElement('span');
  reason.className = 'queue-reason';
  reason.textContent = (errorInWords(info.reason) || (info.result === 'partial' ? 'Some products were not made' : 'The drop failed')) +
    _retryNote(info, when);
  detail.appendChild(reason);
  var outcomes = _providerOutcomeList(info.providers);
  if (outcomes) detail.appendChild(outcomes);
  var alone = _partialNote(info);
  if (alone) detail.appendChild(alone);
  // An outcome without a failed-drop entry has nothing the worker could run again.
  if (info.reason !== undefined || info.retry_providers) detail.appendChild(_dropButton('retryFailedDrop', _retryButtonLabel(info), info));
  if (_canDismiss(info)) detail.appendChild(_dropButton('dismissFailedDrop', 'Dismiss', info, 'btn-danger'));
  if (_canRemove(info)) detail.appendChild(_removeButton(info));
  var link = document.createElement('a');
  link.className = 'queue-details-link';
  link.href = '/?page=log&drop=' + encodeURIComponent(stem);
  link.setAttribute('data-action', 'showDropLog');
  link.setAttribute('data-args', 'this');
  link.setAttribute('data-stem', stem);
  link.textContent = 'Details';
  detail.appendChild(link);
  if (shown.innerHTML !== detail.innerHTML) {
    shown.textContent = '';
    while (detail.firstChild) shown.appendChild(detail.firstChild);
  }
  _show(shown);
}

// A partial drop's products exist; only the providers that failed for a reason that may pass are
// tried again by themselves (refused ones wait for Retry).
function _partialNote(info) {
  var names = _retryProviderNames(info);
  if (!names) return null;
  var note = document.createElement('span');
  note.className = 'queue-partial-note';
  var several = names.indexOf(' and ') >= 0;
  note.textContent = 'The products already made stay; only ' + names + (several ? ' are' : ' is') +
    ' tried again, looking up ' + (several ? 'their' : 'its') + ' products first.';
  return note;
}

function _needsAttention(stage) { return stage === 'failed' || stage === 'partial'; }
function _isLive(stage) {
  return stage === 'queued' || stage === 'processing' || _makingProducts(stage);
}
// A drop past its files' staging: making its products, or waiting on the way.
function _makingProducts(stage) {
  return stage === 'creating' || stage === 'waiting-disk' || stage === 'waiting-create';
}

var STAGE_TEXT = { creating: 'creating products', 'waiting-disk': 'waiting for disk space',
  'waiting-create': 'waiting to see whether a product was made', 'dry-run': 'dry run - nothing made' };

// The row stage of a running drop, from the stage the queue reply names.
// A drop that waits because its data folder takes no writes for another reason than space
// (one the worker could not name among them as well: never called a full disk).
var WAIT_CAUSE_TEXT = { read_only: 'waiting - the data folder is read-only',
  io_error: 'waiting - the data folder\'s disk reports an I/O error',
  other: 'waiting - the data folder cannot be written' };

function _runningStage(e) {
  if (e.stage === 'creating products') return 'creating';
  if (e.stage === 'waiting for disk space') return 'waiting-disk';
  // A create that got no answer is looked for at its vendor before anything is sent again: the
  // drop is still making its products.
  if (e.stage === 'waiting to see whether a product was made') return 'waiting-create';
  return 'processing';
}

function _setRowStage(row, stage, info) {
  if (!row) return;
  row.setAttribute('data-stage', stage);
  row.classList.toggle('failed', _needsAttention(stage));
  if (info && info.drop) row.setAttribute('data-drop', info.drop);
  var status = row.querySelector('.queue-status');
  if (status) {
    var count = info ? _dropCount(info.made, info.expected) : '';
    var text = STAGE_TEXT[stage] || stage;
    if (stage === 'partial') text = 'partial - ' + (_failedProviderNames(info) || 'a provider') + ' failed';
    else if (stage === 'waiting-disk' && info && info.disk_wait && WAIT_CAUSE_TEXT[info.disk_wait.cause]) {
      text = WAIT_CAUSE_TEXT[info.disk_wait.cause];
    }
    else if (stage === 'waiting-create' && info && info.create_wait && info.create_wait.vendor) {
      // Named as the worker names it: "the product 'Dusk | Poster'", "the image of 'Dusk'".
      var what = info.create_wait.what;
      text = what ? 'waiting to see whether ' + what + ' reached ' + info.create_wait.vendor
        : 'waiting to see whether ' + info.create_wait.vendor + ' made a product';
    }
    else if (stage === 'waiting-disk' && info && info.disk_wait) {
      text += ' - ' + formatBytes(info.disk_wait.free_bytes) + ' free, about ' +
        formatBytes(info.disk_wait.needed_bytes) + ' needed';
    }
    else if (stage === 'queued' && info && info.retry_requested) text = 'queued - retry requested';
    else if (stage === 'queued' && info && info.waiting_for_worker) text = 'queued - waiting for a free worker';
    if (_needsAttention(stage) && count) text += ' · ' + count;
    status.textContent = text;
  }
  if (!_needsAttention(stage)) _setRowFailure(row, null);
  else if (info) _setRowFailure(row, info);
}

// The row's drop is over and its outcome says so: it fades out (complete, or a dry run).
function _finishRow(row, stage, removeAfterMs) {
  var key = _rowKey(row);
  _queueHandedOff.delete(key);
  if (row.getAttribute('data-stage') === stage) return;
  _queueFinishedAt[key] = Date.now();
  _setRowStage(row, stage);
  row.classList.add('fading');
  setTimeout(function () { row.remove(); }, removeAfterMs);
}

// The outcome of the row's drop recorded since the row began (an older one belongs to an
// earlier try or another artwork of the same name): by its drop id, else by its stem.
function _rowOutcome(row) {
  var since = row.getAttribute('data-since') || '';
  var newer = function (o) { return o && o.result && (!since || String(o.at || '') >= since); };
  var drop = row.getAttribute('data-drop');
  if (drop) return newer(_queueOutcomes[drop]) ? Object.assign({ drop: drop }, _queueOutcomes[drop]) : null;
  var stem = row.getAttribute('data-stem');
  var best = null;
  Object.keys(_queueOutcomes).forEach(function (id) {
    var o = _queueOutcomes[id];
    if (o.stem !== stem || !newer(o)) return;
    if (!best || String(o.at) < String(best.at)) best = Object.assign({ drop: id }, o);
  });
  return best;
}

// Shows what the outcome says: complete fades out, partial and failed stay.
function _applyOutcome(row, o) {
  if (o.drop) row.setAttribute('data-drop', o.drop);
  if (o.result === 'complete') { _finishRow(row, 'complete', 450); return; }
  if (o.result === 'dry_run') { _finishRow(row, 'dry-run', 450); return; }
  var failed = _dropFailed(o);
  var info = Object.assign({}, o, { state: failed ? 'failed' : 'partial' });
  _setRowStage(row, failed ? 'failed' : 'partial', info);
}

// The name a row shows: the master of the stem when it is listed, else its first file.
function _rowName(entry) {
  var files = Array.isArray(entry.files) ? entry.files : [];
  for (var i = 0; i < files.length; i++) if (_isMasterName(files[i])) return files[i];
  return files.length ? files[0] : entry.stem;
}

// A reply of /api/queue?detail=1 ({files, stems, outcomes}); a plain list of names is read as queued files.
function _queueEntries(reply) {
  var list;
  if (reply && Array.isArray(reply.stems)) {
    list = reply.stems;
  } else {
    var byStem = {};
    var order = [];
    (Array.isArray(reply) ? reply : []).forEach(function (n) {
      var stem = _stemOf(n);
      if (!byStem[stem]) { byStem[stem] = { stem: stem, state: 'queued', files: [] }; order.push(stem); }
      byStem[stem].files.push(n);
    });
    list = order.map(function (s) { return byStem[s]; });
  }
  list.forEach(function (e) { if (!e.key) e.key = e.drop || e.stem; });
  return list;
}

function renderQueue(reply) {
  var box = document.getElementById('upload-queue');
  if (!box) return;
  var entries = _queueEntries(reply);
  _queueOutcomes = reply && reply.outcomes && typeof reply.outcomes === 'object' ? reply.outcomes : {};
  if (reply && reply.now) _queueNow = reply.now;
  var known = {};
  entries.forEach(function (e) {
    known[e.key] = e;
    // The worker has taken an artwork whose row waited under its name: the row is that drop's.
    if (e.drop && !_queueRow(e.key, e.stem, false)) {
      var waiting = _queueRow(e.stem, e.stem, false);
      if (waiting && _isLive(waiting.getAttribute('data-stage')) && !known[e.stem]) waiting.setAttribute('data-key', e.key);
    }
  });
  // Rows no longer listed: a drop under way shows its outcome once there is one, and until then
  // that it is creating products; a failed or partial drop that left the list was retried with
  // success (its outcome says complete), dismissed or removed.
  Array.prototype.forEach.call(box.querySelectorAll('.queue-row'), function (row) {
    var key = _rowKey(row);
    if (Object.prototype.hasOwnProperty.call(known, key)) return;
    var stage = row.getAttribute('data-stage');
    if (stage === 'complete' || stage === 'dry-run') return;  // fading out
    var outcome = _rowOutcome(row);
    var running = (stage === 'processing' || _makingProducts(stage)) &&
      !row.getAttribute('data-retry');
    if (outcome && (outcome.result === 'complete' || outcome.result === 'dry_run' || _isLive(stage))) {
      _applyOutcome(row, outcome);
    } else if (running && workerRunning) {
      _setRowStage(row, 'creating');
    } else if (!running) {
      // Removed from the queue, held back by the drip schedule, dismissed, or a retry that ended
      // without a newer outcome: nothing to say of it here.
      _queueHandedOff.delete(key);
      row.remove();
    }
  });
  _failedDrops = [];
  entries.forEach(function (e) {
    var key = e.key;
    var quiet = _queueFinishedAt[key] && Date.now() - _queueFinishedAt[key] < QUEUE_FINISHED_QUIET_MS;
    if (quiet && e.state === 'processing') return;  // the worker has not let the finished drop go yet
    delete _queueFinishedAt[key];
    // A retry asked for a moment ago: the worker may not have taken the request yet.
    var retrying = _needsAttention(e.state) && _retryingStems[key] && Date.now() - _retryingStems[key] < 5000;
    if (_needsAttention(e.state) && !retrying) _failedDrops.push(e);
    _queueHandedOff.add(key);
    var row = _queueRow(key, e.stem, true);
    var was = row.getAttribute('data-stage');
    if (e.drop) row.setAttribute('data-drop', e.drop);
    if (!_isLive(was) || row.getAttribute('data-retry')) {
      // A drop that runs again begins a new try: an outcome counts from now on. Artwork taken up
      // again without its earlier drop (its record gone) runs under a new drop id: until the
      // worker names it, its outcome is found by the artwork's name, never under the old id.
      if (_isLive(e.state) && was) {
        row.setAttribute('data-since', _queueNow);
        if (!e.drop) row.removeAttribute('data-drop');
      }
    }
    if (e.retry_requested) row.setAttribute('data-retry', '1');
    else if (_isLive(e.state)) row.removeAttribute('data-retry');
    row.classList.remove('fading');
    // A drop whose files were archived keeps the artwork's file name it showed.
    var nameEl = row.querySelector('.queue-name');
    if ((Array.isArray(e.files) && e.files.length) || _stemOf(nameEl.textContent) !== e.stem) _setQueueName(nameEl, _rowName(e));
    var thumb = row.querySelector('.queue-thumb');
    if (_dropPreviews[e.stem] && thumb.getAttribute('src') !== _dropPreviews[e.stem]) {
      thumb.src = _dropPreviews[e.stem];
      thumb.classList.remove('is-hidden');
    }
    if (retrying) return;
    if (_needsAttention(e.state)) { _setRowStage(row, e.state, e); return; }
    // The drop's outcome may be recorded a moment before the worker says the drop is over.
    var outcome = e.state === 'processing' ? _rowOutcome(row) : null;
    if (outcome) { _applyOutcome(row, outcome); return; }
    _setRowStage(row, e.state === 'processing' ? _runningStage(e) : 'queued', e);
  });
  _renderFailedAttention();
}

// Uploads the worker set aside as unusable: they count toward the upload storage until they
// are deleted here or their keeping time runs out.
function refreshRejectedUploads() {
  var box = document.getElementById('upload-rejected');
  if (!box) return Promise.resolve();
  return fetch('/api/uploads/rejected').then(function (r) { return r.json(); }).then(function (d) {
    var files = d && Array.isArray(d.files) ? d.files : [];
    if (!files.length) { box.classList.add('is-hidden'); return; }
    var mb = (d.bytes || 0) / (1024 * 1024);
    document.getElementById('upload-rejected-text').textContent =
      files.length + (files.length === 1 ? ' rejected upload (' : ' rejected uploads (') + mb.toFixed(1) +
      ' MB) could not be used and count toward your upload storage; they are deleted after ' +
      d.keep_days + ' days. ' + files.map(function (f) { return f.name; }).join(', ');
    box.classList.remove('is-hidden');
  }).catch(function () { /* next poll tries again */ });
}

function deleteRejectedUploads() {
  fetch('/api/uploads/rejected/delete', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ all: true })
  }).then(function (r) { return r.json(); }).then(function (d) {
    if (d && d.ok) toast('Deleted ' + d.removed.length + ' rejected upload(s)', 'ok');
    else toast('Delete failed: ' + ((d && d.error) || 'unknown error'), 'err');
    refreshRejectedUploads();
  }).catch(function (e) { toast('Delete failed: ' + (e && e.message ? e.message : 'unknown error'), 'err'); });
}

var _queueRead = null;  // the last read of the queue, resolving to its reply (null when it failed)

function refreshQueue() {
  refreshRejectedUploads();
  _queueRead = fetch('/api/queue?detail=1').then(function (r) { return r.json(); }).then(function (reply) {
    if (!reply || !Array.isArray(reply.files)) return null;
    renderQueue(reply);
    if (reply.files.length && !workerRunning) {
      setTimeout(function () { if (!workerRunning) startWorker(false); }, 400);
    }
    return reply;
  }).catch(function () { return null; /* next poll tries again */ });
  return _queueRead;
}

// Whether the data folder holds a drop yet, from the queue reply the dashboard reads anyway:
// the outcome of a drop (the newest are kept, so one stays once any drop has run), or artwork
// waiting, running or failed. null when the server could not be asked.
function dataFolderHasDrops() {
  return (_queueRead || refreshQueue()).then(function (reply) {
    if (!reply) return null;
    var outcomes = reply.outcomes && typeof reply.outcomes === 'object' ? Object.keys(reply.outcomes).length : 0;
    var entries = Array.isArray(reply.stems) ? reply.stems.length : 0;
    return outcomes + entries + reply.files.length > 0;
  });
}

function _dropArg(arg) {
  if (arg && arg.nodeType === 1) return { drop: arg.getAttribute('data-drop') || '', stem: arg.getAttribute('data-stem') || '' };
  var text = String(arg === undefined || arg === null ? '' : arg);
  return { drop: text, stem: text };
}
function _stemArg(arg) {
  if (arg && arg.nodeType === 1) return arg.getAttribute('data-stem') || '';
  return String(arg === undefined || arg === null ? '' : arg);
}

// Retry: the worker runs the drop (or its failed providers) again on its next tick.
function retryFailedDrop(arg) {
  var target = _dropArg(arg);
  var key = target.drop || target.stem;
  if (!key) return;
  fetch('/api/queue/retry', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(target.drop ? { drop: target.drop } : { stem: target.stem })
  }).then(function (r) { return r.json(); }).then(function (d) {
    if (d && d.ok) {
      toast('Retry queued for ' + (target.stem || key), 'ok');
      // The row leaves the failed state at once; the worker's next answers move it on.
      var row = _queueRow(key, target.stem, false);
      if (row) {
        row.setAttribute('data-retry', '1');
        row.setAttribute('data-since', _queueNow);
        _setRowStage(row, 'queued', { retry_requested: true });
      }
      _failedDrops = _failedDrops.filter(function (e) { return e.key !== key; });
      _retryingStems[key] = Date.now();
      _renderFailedAttention();
      if (!workerRunning) startWorker(false);
      _followRetries();
    } else {
      toast('Retry failed: ' + ((d && d.error) || 'unknown error'), 'err');
    }
  }).catch(function (e) { toast('Retry failed: ' + (e && e.message ? e.message : 'unknown error'), 'err'); });
}

// Dismiss: the artist lets the refused providers of a drop that has products go.
function dismissFailedDrop(arg) {
  var target = _dropArg(arg);
  if (!target.drop) return;
  fetch('/api/queue/dismiss', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ drop: target.drop })
  }).then(function (r) { return r.json(); }).then(function (d) {
    if (d && d.ok) {
      toast('Dismissed', 'ok');
      var row = _queueRow(target.drop, target.stem, false);
      if (row) { _queueHandedOff.delete(target.drop); row.remove(); }
      _failedDrops = _failedDrops.filter(function (e) { return e.key !== target.drop; });
      _renderFailedAttention();
    } else {
      toast('Dismiss failed: ' + ((d && d.error) || 'unknown error'), 'err');
    }
  }).catch(function (e) { toast('Dismiss failed: ' + (e && e.message ? e.message : 'unknown error'), 'err'); });
}

// Remove: the failed drop's files are deleted from the queue (and the worker forgets the drop).
function removeFailedDrop(arg) {
  var target = _dropArg(arg);
  var files = [];
  try { files = JSON.parse((arg && arg.nodeType === 1 && arg.getAttribute('data-files')) || '[]'); } catch (e) { files = []; }
  if (!Array.isArray(files) || !files.length) return;
  var names = files.join(', ');
  if (!confirm('Remove ' + names + ' from the queue? ' + (files.length > 1 ? 'The files are' : 'The file is') +
    ' deleted and nothing is made of ' + (files.length > 1 ? 'them.' : 'it.'))) return;
  var key = target.drop || target.stem;
  fetch('/api/queue/delete', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ filenames: files })
  }).then(function (r) { return r.json(); }).then(function (d) {
    if (d && d.ok && Array.isArray(d.removed) && d.removed.length) {
      toast('Removed ' + d.removed.join(', '), 'ok');
      var row = _queueRow(key, target.stem, false);
      if (row) { _queueHandedOff.delete(key); row.remove(); }
      _failedDrops = _failedDrops.filter(function (e) { return e.key !== key; });
      _renderFailedAttention();
      refreshQueue();
    } else if (d && d.ok) {
      toast('Nothing removed: ' + names + ' no longer waits in the queue', 'warn');
      refreshQueue();
    } else {
      toast('Remove failed: ' + ((d && d.error) || 'unknown error'), 'err');
    }
  }).catch(function (e) { toast('Remove failed: ' + (e && e.message ? e.message : 'unknown error'), 'err'); });
}

// Drops whose retry was asked for: the queue is read every 1.5 s until each has moved on (or a
// minute has passed), so the row shows the drop's new state as soon as the worker has one.
var _retryingStems = {};
var _retryTimer = null;
function _followRetries() {
  if (_retryTimer && _retryTimer.live) return;
  _retryTimer = pageInterval(function () {
    var now = Date.now();
    Object.keys(_retryingStems).forEach(function (key) {
      var row = _queueRow(key, key, false);
      var stage = row && row.getAttribute('data-stage');
      if (!row || stage === 'complete' || stage === 'processing' || _makingProducts(stage) ||
        now - _retryingStems[key] > 60000) delete _retryingStems[key];
    });
    if (!Object.keys(_retryingStems).length) {
      stopPageTimer(_retryTimer);
      _retryTimer = null;
      return;
    }
    refreshQueue();
  }, 1500, null, 'dashboard');
}

// Details: the log lines of that drop on the log page.
function showDropLog(arg) {
  var stem = _stemArg(arg);
  window._logDropFilter = stem;
  try {
    history.pushState(null, '', '/?page=log&drop=' + encodeURIComponent(stem));
  } catch (e) { /* address unchanged */ }
  showPage('log');
}

/* Failed and partial drops in the attention area, beside the pending syncs. */
function _renderFailedAttention() {
  var list = document.getElementById('failed-drops-list');
  var was = _attentionFocus();
  var rows = [];
  (list ? _failedDrops : []).forEach(function (e) {
    var row = document.createElement('div');
    row.className = 'pending-row failed-drop-row';
    row.setAttribute('data-stem', e.stem);
    row.setAttribute('data-key', e.key);
    row.setAttribute('tabindex', '-1');
    var main = document.createElement('div');
    main.className = 'pending-main';
    var title = document.createElement('div');
    title.className = 'pending-title';
    title.textContent = _rowName(e);
    var meta = document.createElement('div');
    meta.className = 'pending-meta';
    var when = _formatRetryTime(e.next_retry);
    var count = _dropCount(e.made, e.expected);
    meta.textContent = (count ? count + ' · ' : '') + (errorInWords(e.reason) || 'The drop failed') + _retryNote(e, when);
    main.appendChild(title);
    main.appendChild(meta);
    var outcomes = _providerOutcomeList(e.providers);
    if (outcomes) main.appendChild(outcomes);
    var alone = _partialNote(e);
    if (alone) main.appendChild(alone);
    // A partial drop whose listings still sync is this one entry: what its sync says is told here.
    var sync = _syncOfPartialDrop(e);
    if (sync) {
      var facts = document.createElement('div');
      facts.className = 'pending-sync-facts';
      facts.innerHTML = _syncFactsHtml(sync, 'Listings of ' + (sync.title || 'the drop') + ': ' + (Number(sync.done) || 0) +
        '/' + (Number(sync.expected) || 0) +
        ' products synced (all providers)' + (sync.sync_timed_out && !sync.unfinished ? ' · sync timed out' : ''));
      main.appendChild(facts);
    }
    var failed = e.state === 'failed' || _dropFailed(e);
    var actions = _attentionActions(failed ? 'FAILED' : 'PARTIAL');
    row.appendChild(main);
    row.appendChild(actions);
    actions.appendChild(_dropButton('retryFailedDrop', _retryButtonLabel(e), e));
    if (_canDismiss(e)) actions.appendChild(_dropButton('dismissFailedDrop', 'Dismiss', e, 'btn-danger'));
    if (_canRemove(e)) actions.appendChild(_removeButton(e));
    if (sync) actions.insertAdjacentHTML('beforeend', _syncButtonsHtml(sync, 'Dismiss Sync'));
    rows.push(row);
  });
  if (list) _putAttentionRows(list, rows);
  _renderPendingList();
  _updateAttentionCard();
  _keepAttentionFocus(was);
}

// A Needs Attention row's state label, followed by its buttons: beside the row's text where
// there is room, else below it.
function _attentionActions(label) {
  var actions = document.createElement('div');
  actions.className = 'pending-actions';
  var state = document.createElement('span');
  state.className = 'pending-state failed';
  state.textContent = label;
  actions.appendChild(state);
  return actions;
}

// The Needs Attention control that has the focus, if any: its row (by key), the row's place
// and the control's action.
function _attentionFocus() {
  var card = document.getElementById('pending-sync-card');
  var el = document.activeElement;
  var row = card && el && card.contains(el) && el.closest ? el.closest('.pending-row') : null;
  if (!row || !row.parentNode) return null;
  return {
    el: el, list: row.parentNode, key: row.getAttribute('data-key'),
    action: el === row ? '' : el.getAttribute('data-action') || '',
    index: Array.prototype.indexOf.call(row.parentNode.children, row)
  };
}

function _shown(el) { return !!el && document.contains(el) && el.getClientRects().length > 0; }

// After a redraw: a focused control that was drawn again keeps the focus in its new row (the
// same row key, the same action); when the row has no such control any more the row itself
// takes it, and when the row is gone a neighbouring row, the card's Refresh or the page's
// heading: never the page as a whole.
function _keepAttentionFocus(was) {
  if (!was || _shown(was.el)) return;
  var now = document.activeElement;
  if (now && now !== document.body && document.contains(now)) return;  // the artist has moved on
  var row = null;
  Array.prototype.forEach.call(was.list.children, function (r) {
    if (!row && r.getAttribute('data-key') === was.key) row = r;
  });
  var target = null;
  if (_shown(row)) {
    if (was.action) {
      target = Array.prototype.filter.call(row.querySelectorAll('[data-action]'), function (c) {
        return c.getAttribute('data-action') === was.action && _shown(c);
      })[0] || null;
    }
    target = target || row;
  } else {
    var rows = Array.prototype.filter.call(document.querySelectorAll('#pending-sync-card .pending-row'), _shown);
    var inList = rows.filter(function (r) { return r.parentNode === was.list; });
    target = inList[Math.min(was.index, inList.length - 1)] || rows[0] ||
      document.querySelector('#pending-sync-card [data-action="loadPendingSync"]');
    if (!_shown(target)) {
      _focusPageHeading('dashboard');
      return;
    }
  }
  _focusQuietly(target);
}

// What a Needs Attention row says, leaving out the ages it shows (they change at every poll).
function _rowWithoutAges(row) {
  var copy = row.cloneNode(true);
  Array.prototype.forEach.call(copy.querySelectorAll('.sync-age'), function (a) { a.textContent = ''; });
  return copy.outerHTML;
}

// Puts the rows built aside (each named by its data-key) into a Needs Attention list. A row
// that says what the one shown says stays where it is, its ages updated in place, so the
// control that has the focus keeps it through the polls; a row that changed replaces its own.
function _putAttentionRows(list, rows) {
  var shown = {};
  Array.prototype.forEach.call(list.children, function (el) {
    var key = el.getAttribute('data-key');
    if (key !== null && !shown[key]) shown[key] = el;
  });
  var wanted = rows.map(function (row) {
    var key = row.getAttribute('data-key');
    var old = key !== null ? shown[key] : null;
    if (!old) return row;
    delete shown[key];
    if (_rowWithoutAges(old) !== _rowWithoutAges(row)) return row;
    var ages = row.querySelectorAll('.sync-age');
    var olds = old.querySelectorAll('.sync-age');
    for (var i = 0; i < olds.length; i++) {
      if (olds[i].textContent !== ages[i].textContent) olds[i].textContent = ages[i].textContent;
    }
    return old;
  });
  Array.prototype.slice.call(list.children).forEach(function (el) {
    if (wanted.indexOf(el) === -1) el.remove();
  });
  wanted.forEach(function (row, i) {
    if (list.children[i] !== row) list.insertBefore(row, list.children[i] || null);
  });
}

// The sync record of a partial drop listed among the failed drops (by its drop id).
function _syncOfPartialDrop(e) {
  if (!e || e.state !== 'partial' || !e.key) return null;
  for (var i = 0; i < _pendingItems.length; i++) {
    var rec = _pendingItems[i];
    if (rec && rec.drop === e.key && !rec.running && !rec.drop_failed) return rec;
  }
  return null;
}

// True when the record's drop is listed as partial, which then tells its sync too.
function _syncShownWithItsDrop(rec) {
  if (!rec || !rec.drop) return false;
  return _failedDrops.some(function (e) { return e.state === 'partial' && e.key === rec.drop; });
}

function _updateAttentionCard() {
  var card = document.getElementById('pending-sync-card');
  var pending = document.getElementById('pending-sync-list');
  if (!card) return;
  var any = _failedDrops.length > 0 || _failedAnnouncements.length > 0 || _announcementsUnread !== null ||
    _duplicateNotices.length > 0 || _duplicatesUnread !== null || !!(pending && pending.children.length);
  if (any) _show(card); else _hide(card);
}

// "[pipeline] <archived name> complete in ..." ends a drop: the queue is read at once (and
// again a moment later, once the worker has let the drop go), so that its row shows the
// drop's outcome. The line itself never marks a row complete: a drop whose providers failed
// ends with the same line.
function _checkPipelineLine(line) {
  var m = /\[pipeline\]\s*(\S+)(.*)$/i.exec(String(line || ''));
  if (!m || !/complete/i.test(m[2])) return;
  refreshQueue();
  setTimeout(refreshQueue, 1500);
}

/* ---- Worker start ------------------------------------------------------- */
var _workerQueued = false;  // the account waits for a free worker (hosted)
function startWorker(dryRun) {
  var go = function () {
    if (_workerStarting) return;
    _workerStarting = true;
    fetch('/api/worker/start', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ dry_run: !!dryRun })
    }).then(function (r) { return r.json(); }).then(function (d) {
      if (d && d.ok && d.queued) {
        // Every worker of the service is busy: the drops wait their turn (said once).
        if (!_workerQueued) toast(d.message || 'Waiting for a free worker', 'ok');
        _workerQueued = true;
      } else if (d && d.ok) {
        _workerQueued = false;
        workerRunning = true;
        toast('Worker started', 'ok');
        startLogStream();
      } else {
        toast((d && d.error) || 'Worker start failed', 'err');
      }
    }).catch(function (e) {
      toast('Worker start failed: ' + (e && e.message ? e.message : e), 'err');
    }).then(function () { _workerStarting = false; });
  };
  if (currentPage === 'templates' && typeof window._tplDirtyCheck === 'function') window._tplDirtyCheck(go);
  else go();
}

/* ---- Live log ----------------------------------------------------------- */
// The level field of a line in the log format "<date> <time>,<ms> - LEVEL - message";
// words inside the message never decide its colour.
var LOG_LINE_RE = /^(\d{4}-\d{2}-\d{2} (\d{2}:\d{2}:\d{2})(?:,\d+)?) - (DEBUG|INFO|WARNING|WARN|ERROR|CRITICAL) - ([\s\S]*)$/;

function _logParts(line) {
  var m = LOG_LINE_RE.exec(String(line || ''));
  if (!m) return { time: '', level: '', message: String(line || '') };
  return { time: m[2], level: m[3], message: m[4] };
}

function _logClass(level) {
  if (level === 'WARNING' || level === 'WARN') return 'warn';
  if (level === 'ERROR' || level === 'CRITICAL') return 'error';
  return '';
}

function appendLog(entry, viewerId) {
  var viewer = document.getElementById(viewerId || 'log-viewer');
  if (!viewer || !entry) return;
  var placeholder = viewer.querySelector('.log-placeholder');
  if (placeholder) placeholder.remove();
  var follow = viewer.scrollHeight - viewer.scrollTop - viewer.clientHeight <= 60;
  var parts = _logParts(entry.line);
  var filter = viewerId === 'log-viewer-full' ? window._logDropFilter : '';
  var line = document.createElement('div');
  line.className = 'log-line';
  if (filter && String(entry.line || '').indexOf(filter) === -1) line.classList.add('is-hidden');
  if (parts.level) line.setAttribute('data-level', parts.level);
  // One timestamp per line: the line's own time when it carries one, else the time it arrived.
  var ts = document.createElement('span');
  ts.className = 'log-ts';
  ts.textContent = parts.time || entry.ts || '';
  var text = document.createElement('span');
  var cls = _logClass(parts.level);
  text.className = 'log-text' + (cls ? ' ' + cls : '');
  text.textContent = parts.level && parts.level !== 'INFO' ? parts.level + ' - ' + parts.message : parts.message;
  line.appendChild(ts);
  line.appendChild(text);
  viewer.appendChild(line);
  var lines = viewer.querySelectorAll('.log-line');
  for (var i = 0; i < lines.length - LOG_MAX_LINES; i++) lines[i].remove();
  if (follow) viewer.scrollTop = viewer.scrollHeight;
}

function _logAlreadyShown(entry) {
  if (typeof entry._seq !== 'number') return false;
  var sig = (entry.ts || '') + '|' + (entry.line || '');
  if (_logSeen[entry._seq] === sig) return true;
  _logSeen[entry._seq] = sig;
  _logSeenOrder.push(entry._seq);
  while (_logSeenOrder.length > LOG_MAX_LINES * 2) delete _logSeen[_logSeenOrder.shift()];
  return false;
}

function startLogStream() {
  if (logEventSource) {
    try { logEventSource.close(); } catch (e) { /* already closed */ }
  }
  if (typeof EventSource === 'undefined') return;
  logEventSource = new EventSource('/api/worker/log-stream');
  logEventSource.onmessage = function (ev) {
    var entry;
    try { entry = JSON.parse(ev.data); } catch (e) { return; }
    if (!entry || _logAlreadyShown(entry)) return;
    appendLog(entry, 'log-viewer');
    appendLog(entry, 'log-viewer-full');
    _checkPipelineLine(entry.line);
  };
}

function copyLog() {
  var viewer = document.getElementById('log-viewer');
  var lines = viewer ? viewer.querySelectorAll('.log-line') : [];
  var text = Array.prototype.map.call(lines, function (l) {
    var ts = l.querySelector('.log-ts');
    var body = l.querySelector('.log-text');
    return ((ts ? ts.textContent : '') + ' ' + (body ? body.textContent : '')).trim();
  }).join('\n');
  if (!text) {
    toast('Log is empty', 'warn');
    return;
  }
  if (!navigator.clipboard || !navigator.clipboard.writeText) {
    toast('Copy failed - try selecting manually', 'err');
    return;
  }
  navigator.clipboard.writeText(text).then(function () {
    toast('Log copied', 'ok');
  }, function () {
    toast('Copy failed - try selecting manually', 'err');
  });
}

/* ---- Drip schedule ------------------------------------------------------ */
function _batchSetCount(n) {
  var el = document.getElementById('batch-queue-count');
  if (el) el.textContent = n === 1 ? '1 image waiting' : n + ' images waiting';
}

function _batchSetList(names) {
  var list = document.getElementById('batch-queue-list');
  if (!list) return;
  list.textContent = '';
  (names || []).forEach(function (n) {
    var li = document.createElement('li');
    li.textContent = n;
    list.appendChild(li);
  });
}

function _batchCloseCard() {
  _hide(document.getElementById('batch-schedule-card'));
  _batchQueuedNames = [];
}

function _batchStopPoll() {
  stopPageTimer(_batchPollTimer);
  _batchPollTimer = null;
}

function _batchStartPoll() {
  _batchStopPoll();
  _batchPollTimer = pageInterval(batchPollStatus, 30000, null, 'dashboard');
}

// Opened after a drop: the files are already in the worker's queue and publish one after
// another, so the card says so and shows "All at once" until the artist saves a rate (a
// schedule already held shows its own rate).
function batchShowCard(names) {
  _batchQueuedNames = (names || []).slice();
  _show(document.getElementById('batch-schedule-card'));
  _batchSetList(_batchQueuedNames);
  _batchSetCount(_batchQueuedNames.length);
  var select = document.getElementById('batch-rate');
  if (select) select.value = '0';
  var status = document.getElementById('batch-schedule-status');
  if (status) {
    status.textContent = 'Publishing now, one after another. To drip them instead, choose a rate and Save Schedule: ' +
      'files the worker has not started yet are held back.';
  }
  batchPollStatus().then(function (d) {
    if (d && d.ok && d.queued_count > 0 && d.rate !== undefined && d.rate !== null && select) {
      select.value = String(d.rate);
      if (status) status.textContent = d.queued_count + ' in queue at ' + d.rate + '/day';
    }
  });
}

function batchScheduleSave() {
  if (!_batchQueuedNames.length) {
    toast('No files in batch queue', 'err');
    return;
  }
  var select = document.getElementById('batch-rate');
  var rate = parseInt(select ? select.value : '2', 10);
  var names = _batchQueuedNames.slice();
  fetch('/api/batch/schedule', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ rate: rate, files: names })
  }).then(function (r) { return r.json(); }).then(function (d) {
    if (!d || !d.ok) {
      toast((d && d.error) || 'Schedule failed', 'err');
      return;
    }
    if (rate === 0) {
      toast('Files will process all at once', 'ok');
      _batchCloseCard();
      return;
    }
    toast('Scheduled: ' + d.scheduled + ' files at ' + rate + '/day', 'ok');
    var status = document.getElementById('batch-schedule-status');
    if (status) status.textContent = d.total_queued + ' in queue at ' + rate + '/day';
    // Held files have left the incoming folder: they are no longer the worker's.
    names.forEach(function (n) {
      var stem = _stemOf(n);
      _queueHandedOff.delete(stem);
      var row = _queueRow(stem, stem, false);
      if (row) row.remove();
    });
    batchPollStatus();
    _batchStartPoll();
  }).catch(function () { toast('Schedule failed', 'err'); });
}

function batchScheduleClear() {
  fetch('/api/batch/clear', { method: 'POST' }).then(function (r) { return r.json(); }).then(function (d) {
    if (!d || !d.ok) {
      toast((d && d.error) || 'Clear failed', 'err');
      return;
    }
    var restored = Array.isArray(d.restored) ? d.restored : [];
    toast('Cleared - ' + restored.length + ' file(s) moved back to queue', 'ok');
    _batchCloseCard();
    _batchStopPoll();
    refreshQueue();
  }).catch(function () { toast('Clear failed', 'err'); });
}

function _batchApplyNextDrop(d) {
  var next = document.getElementById('batch-next-drop');
  if (!next) return;
  if (d.next_drop_at && d.queued_count > 0) {
    next.textContent = 'Next drop: ' + d.next_drop_at + (d.estimated_completion ? ' · Done: ' + d.estimated_completion : '');
    _show(next);
  } else {
    _hide(next);
  }
}

function batchPollStatus() {
  return fetch('/api/batch/status').then(function (r) { return r.json(); }).then(function (d) {
    if (!d || !d.ok) return d;
    _batchSetCount(d.queued_count || 0);
    _batchSetList(d.queued_names || []);
    _batchApplyNextDrop(d);
    if (Array.isArray(d.released_this_tick) && d.released_this_tick.length) {
      refreshQueue();
      if (!workerRunning) startWorker(false);
    }
    if (!d.queued_count && d.processed_count > 0) {
      _batchStopPoll();
      _batchCloseCard();
    }
    return d;
  }).catch(function () { return null; });
}

/* ---- Needs Attention (pending Shopify syncs) ------------------------- */
function _formatAge(seconds) {
  seconds = Math.max(0, Math.floor(Number(seconds) || 0));
  if (seconds >= 60) return Math.floor(seconds / 60) + 'm ' + (seconds % 60) + 's';
  return seconds + 's';
}

// True when anything of a drop's outcome failed: the drop as a whole, a provider, or a template
// or product inside one (read generically, whatever the outcome names below a provider).
function _outcomeFailed(o, depth) {
  depth = depth || 0;
  if (!o || typeof o !== 'object' || depth > 5) return false;
  if (Array.isArray(o)) return o.some(function (v) { return _outcomeFailed(v, depth + 1); });
  if (o.state === 'failed' || o.state === 'partial' || o.result === 'failed' || o.result === 'partial') return true;
  return Object.keys(o).some(function (k) {
    if (/^failed/.test(k) && Array.isArray(o[k]) && o[k].length) return true;
    return _outcomeFailed(o[k], depth + 1);
  });
}

function _pendingFailed(rec) {
  return rec.result === 'failed' || rec.result === 'partial' || _outcomeFailed(rec.providers) ||
    _outcomeFailed(rec.templates) || _outcomeFailed(rec.outcome);
}

// The sync's count and age, why it is unfinished, and whether fallback copy went out.
function _syncFactsHtml(rec, count) {
  return '<div class="pending-meta">' + escHtml(count + ' · age: ') +
    '<span class="sync-age">' + escHtml(_formatAge(rec.age_seconds)) + '</span></div>' +
    (rec.unfinished ? '<div class="pending-meta pending-reason">' + escHtml(rec.reason || 'The listings were not completed.') + '</div>' : '') +
    // Every language model failed for this drop: its products carry the fallback copy.
    (rec.fallback_copy ? '<div class="pending-meta pending-fallback">Published with fallback copy · ' +
      '<a href="/?page=products" data-action="showPage" data-args="products">regenerate it on the Products page</a></div>' : '');
}

// Retry Sync and Dismiss for a sync that timed out or was left unfinished.
function _syncButtonsHtml(rec, dismissLabel) {
  if (!rec.sync_timed_out && !rec.unfinished) return '';
  // The whole title travels in data-title; data-args would split it at commas.
  return '<button type="button" class="btn btn-ghost btn-xs" data-action="retrySync" data-args="this" data-title="' + escHtml(rec.title) + '">Retry Sync</button>' +
    '<button type="button" class="btn btn-danger btn-xs" data-action="dismissSync" data-args="this" data-title="' + escHtml(rec.title) + '">' + escHtml(dismissLabel || 'Dismiss') + '</button>';
}

function _pendingRowHtml(rec) {
  // One entry per drop: a drop still running shows on its queue row, one that made no product
  // shows as the failed drop it is (its retry runs it again), and a partial drop's entry tells
  // its sync as well.
  if (rec.running || rec.drop_failed || _syncShownWithItsDrop(rec)) return '';
  var expected = Number(rec.expected) || 0;
  var done = Number(rec.done) || 0;
  var state = 'WAITING';
  var stateClass = '';
  // A drop that made no product is failed, with its own count (the record's expected count
  // falls as its providers give up).
  var failed = _dropFailed({ result: rec.result, made: rec.made, expected: rec.drop_expected });
  var count = failed ? _dropCount(rec.made, rec.drop_expected !== undefined ? rec.drop_expected : expected)
    : done + '/' + expected + ' products synced (all providers)';
  // The sync gave up on this drop's listings: unfinished, whatever the providers made.
  if (rec.unfinished) { state = 'UNFINISHED'; stateClass = ' timed-out'; }
  else if (rec.sync_timed_out) { state = 'TIMED OUT'; stateClass = ' timed-out'; }
  else if (failed) { state = 'FAILED'; stateClass = ' failed'; }
  // Every product that exists is synced, but a provider or template made none: never "complete".
  else if (_pendingFailed(rec)) { state = 'PARTIAL'; stateClass = ' failed'; }
  else if (done >= expected && expected > 0) { state = 'COMPLETE'; stateClass = ' complete'; }
  var outcomes = _providerOutcomeLines(rec.providers);
  var html = '<div class="pending-row" tabindex="-1" data-key="' + escHtml('sync:' + rec.title) + '"><div class="pending-main">' +
    '<div class="pending-title">' + escHtml(rec.title) + '</div>' +
    _syncFactsHtml(rec, count) +
    (outcomes.length ? '<ul class="provider-outcomes">' + outcomes.map(function (t) { return '<li>' + escHtml(t) + '</li>'; }).join('') + '</ul>' : '') +
    '</div><div class="pending-actions"><span class="pending-state' + stateClass + '">' + state + '</span>';
  return html + _syncButtonsHtml(rec) + '</div></div>';
}

// Announcements the worker gave up on after Discord kept refusing them: never silently dropped.
// A list that could not be read says so, with why, instead of showing none.
var _failedAnnouncements = [];
var _announcementsUnread = null;  // why the list could not be read, while it cannot
function loadFailedAnnouncements() {
  return _readAttentionList('/api/announcements', 'failed').then(function (failed) {
    _failedAnnouncements = failed;
    _announcementsUnread = null;
  }, function (e) {
    _failedAnnouncements = [];
    _announcementsUnread = (e && e.message) || 'unknown error';
  }).then(_renderFailedAnnouncements);
}

function _renderFailedAnnouncements() {
  var list = document.getElementById('failed-announcements-list');
  if (!list) return;
  var was = _attentionFocus();
  var rows = _failedAnnouncements.map(function (a) {
    var when = a.failed_at ? new Date(a.failed_at * 1000).toLocaleString() : '';
    var row = _attentionRow('announcement:' + (a.title || '') + ':' + (a.failed_at || ''),
      'Discord announcement of ' + (a.title || 'a drop') + ' was not posted',
      'Discord refused it ' + (Number(a.refusals) || 0) + ' times' + (a.reason ? ' (' + errorInWords(a.reason) + ')' : '') +
      (when ? ' · given up ' + when : '') + ' · post it by hand', 'NOT POSTED');
    row.classList.add('failed-announcement-row');
    return row;
  });
  if (_announcementsUnread !== null) {
    var unread = _attentionRow('announcements-unread', 'Announcements not posted could not be read',
      errorInWords(_announcementsUnread) + ' · ↻ Refresh to try again', 'NOT LOADED');
    unread.classList.add('failed-announcement-row');
    rows.unshift(unread);
  }
  _putAttentionRows(list, rows);
  _updateAttentionCard();
  _keepAttentionFocus(was);
}

// One of Needs Attention's lists: resolves with the array under `key`, or fails with why it could
// not be read (the control panel's own reason when it gave one).
function _readAttentionList(url, key) {
  return fetch(url).then(function (r) {
    return r.json().catch(function () { return null; }).then(function (d) {
      if (!r.ok || !d || !Array.isArray(d[key])) throw new Error((d && d.error) || 'the control panel answered ' + r.status);
      return d[key];
    });
  }, function () {
    throw new Error('the control panel could not be reached');
  });
}

// Possible duplicates a look-up left at a vendor or in Shopify (an extra product the drop made but
// could not remove, two products or collections of one name): the artist checks them there and
// dismisses each. A list that could not be read says so, with why, instead of showing none.
var _duplicateNotices = [];
var _duplicatesUnread = null;  // why the list could not be read, while it cannot
function loadPossibleDuplicates() {
  return _readAttentionList('/api/duplicates', 'notices').then(function (notices) {
    _duplicateNotices = notices;
    _duplicatesUnread = null;
  }, function (e) {
    _duplicateNotices = [];
    _duplicatesUnread = (e && e.message) || 'unknown error';
  }).then(_renderPossibleDuplicates);
}

function _attentionRow(key, titleText, metaText, label) {
  var row = document.createElement('div');
  row.className = 'pending-row';
  row.setAttribute('data-key', key);
  row.setAttribute('tabindex', '-1');
  var main = document.createElement('div');
  main.className = 'pending-main';
  var title = document.createElement('div');
  title.className = 'pending-title';
  title.textContent = titleText;
  var meta = document.createElement('div');
  meta.className = 'pending-meta';
  meta.textContent = metaText;
  main.appendChild(title);
  main.appendChild(meta);
  row.appendChild(main);
  row.appendChild(_attentionActions(label));
  return row;
}

function _renderPossibleDuplicates() {
  var list = document.getElementById('possible-duplicates-list');
  if (!list) return;
  var was = _attentionFocus();
  var rows = _duplicateNotices.map(function (n) {
    var when = n.at ? new Date(n.at * 1000).toLocaleString() : '';
    var row = _attentionRow('duplicate:' + (n.key || ''), n.message || (n.vendor + ' holds ' + n.what + ' more than once'),
      (when ? 'Found ' + when : 'Found by a look-up') + (n.stem ? ' · artwork ' + n.stem : ''), 'POSSIBLE DUPLICATE');
    row.classList.add('duplicate-row');
    var dismiss = document.createElement('button');
    dismiss.type = 'button';
    dismiss.className = 'btn btn-ghost btn-xs';
    dismiss.setAttribute('data-action', 'dismissPossibleDuplicate');
    dismiss.setAttribute('data-args', 'this');
    dismiss.setAttribute('data-notice', n.key || '');
    dismiss.textContent = 'Dismiss';
    row.querySelector('.pending-actions').appendChild(dismiss);
    return row;
  });
  if (_duplicatesUnread !== null) {
    var unread = _attentionRow('duplicates-unread', 'Possible duplicates could not be read',
      errorInWords(_duplicatesUnread) + ' · ↻ Refresh to try again', 'NOT LOADED');
    unread.classList.add('duplicate-row');
    rows.unshift(unread);
  }
  _putAttentionRows(list, rows);
  _updateAttentionCard();
  _keepAttentionFocus(was);
}

// Dismiss: the artist has checked the possible duplicate.
function dismissPossibleDuplicate(arg) {
  var key = arg && arg.nodeType === 1 ? arg.getAttribute('data-notice') || '' : String(arg || '');
  if (!key) return;
  fetch('/api/duplicates/dismiss', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ key: key })
  }).then(function (r) {
    return r.json().catch(function () { return null; }).then(function (d) {
      if (d && d.ok) {
        toast('Dismissed', 'ok');
        _duplicateNotices = _duplicateNotices.filter(function (n) { return n.key !== key; });
        _renderPossibleDuplicates();
        return;
      }
      toast('Dismiss failed: ' + ((d && d.error) || 'the control panel answered ' + r.status), 'err');
      loadPossibleDuplicates();
    });
  }).catch(function (e) { toast('Dismiss failed: ' + (e && e.message ? e.message : 'unknown error'), 'err'); });
}

var _pendingCount = 0;  // records of the last /api/pending answer
var _pendingItems = [];  // and the records themselves

// Each row drawn again only when what it says changed, so a button keeps its focus.
function _renderPendingList() {
  var list = document.getElementById('pending-sync-list');
  if (!list) return;
  var box = document.createElement('div');
  box.innerHTML = _pendingItems.map(_pendingRowHtml).join('');
  _putAttentionRows(list, Array.prototype.slice.call(box.children));
}

// Resolves once every Needs Attention list has been read and drawn.
function loadPendingSync() {
  var others = [loadFailedAnnouncements(), loadPossibleDuplicates()];
  var pending = fetch('/api/pending').then(function (r) { return r.json(); }).then(function (d) {
    var items = Array.isArray(d) ? d : (d && Array.isArray(d.items) ? d.items : []);
    var card = document.getElementById('pending-sync-card');
    var list = document.getElementById('pending-sync-list');
    if (!card || !list) return;
    // A drop that leaves the sync list may now wait for a provider's retry: its queue row is
    // read at once, whatever the poll's own reading of the queue saw before.
    var left = items.length < _pendingCount;
    _pendingCount = items.length;
    _pendingItems = items;
    if (left) refreshQueue();
    // The failed drops' entries are drawn again with it: a partial drop tells its sync there.
    _renderFailedAttention();
  }).catch(function () { /* unchanged */ });
  return Promise.all(others.concat([pending])).then(function () {}, function () {});
}

function _syncTitle(arg) {
  if (arg && arg.nodeType === 1) return arg.getAttribute('data-title') || '';
  return String(arg === undefined || arg === null ? '' : arg);
}

function _postSync(path, title) {
  return fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ titles: [title] })
  }).then(function (r) { return r.json(); });
}

function retrySync(arg) {
  _postSync('/api/sync/retry', _syncTitle(arg)).then(function (d) {
    if (d && d.ok) {
      toast(d.message || 'Retry queued - worker will apply within ~5s', 'ok');
      setTimeout(loadPendingSync, 6000);
    } else if (d && Array.isArray(d.queued)) {
      // Nothing was queued: the answer says why.
      toast(d.error || 'Nothing to retry', 'warn');
      loadPendingSync();
    } else {
      toast('Retry failed: ' + ((d && d.error) || 'unknown error'), 'err');
    }
  }).catch(function (e) { toast('Retry failed: ' + (e && e.message ? e.message : 'unknown error'), 'err'); });
}

function dismissSync(arg) {
  _postSync('/api/sync/dismiss', _syncTitle(arg)).then(function (d) {
    if (d && d.ok) {
      toast('Dismissed', 'ok');
      setTimeout(loadPendingSync, 500);
    } else {
      toast('Dismiss failed: ' + ((d && d.error) || 'unknown error'), 'err');
    }
  }).catch(function (e) { toast('Dismiss failed: ' + (e && e.message ? e.message : 'unknown error'), 'err'); });
}

/* ---- Ten-second poll ---------------------------------------------------- */
// The dashboard's polls run while it is shown. Coming back to it reads the worker at once and
// picks up every poll that leaving the page cancelled.
var _dashboardTickTimer = null;
function _dashboardShown() {
  if (currentPage !== 'dashboard' || (_dashboardTickTimer && _dashboardTickTimer.live)) return;
  // Coming back reads everything the poll reads; the first showing reads Needs Attention's
  // pending syncs at once (the queue is read by the start-up).
  if (_dashboardTickTimer) _dashboardTick();
  else loadPendingSync();
  _dashboardTickTimer = pageInterval(_dashboardTick, 10000);
  if (pageTimerCancelled(_batchPollTimer)) _batchStartPoll();
  if (pageTimerCancelled(_retryTimer)) _followRetries();
  _callIfDefined('_bpPageShown');
  _callIfDefined('_briefPageShown');
}

function _dashboardTick() {
  fetch('/api/worker/status').then(function (r) { return r.json(); }).then(function (d) {
    var running = !!(d && d.running);
    _workerQueued = !running && !!(d && d.queued);
    if (running !== workerRunning) {
      var wasRunning = workerRunning;
      workerRunning = running;
      if (wasRunning && !running) refreshQueue();
    }
    // The queue is read while any drop is under way, waiting for its sync, partial or being
    // retried: a drop that ends partial after its row completed (or with no row) shows up here.
    if (running || _queueHandedOff.size || _failedDrops.length || _pendingCount ||
        Object.keys(_retryingStems).length) refreshQueue();
  }).catch(function () { /* ignored */ });
  if (currentPage === 'dashboard') loadPendingSync();
  fetch('/api/worker/stats').then(function (r) { return r.json(); }).then(function (d) {
    var banner = document.getElementById('ai-warning-banner');
    if (!banner) return;
    var warning = d && d.last_warning;
    if (warning) {
      banner.textContent = '⚠ ' + warning;
      _show(banner);
    } else {
      banner.textContent = '';
      _hide(banner);
    }
    // The worker waits for disk space: what for, with the disk's figures, until it goes on.
    var disk = document.getElementById('disk-wait-banner');
    var wait = d && d.disk_wait;
    if (disk && wait && wait.message) {
      disk.textContent = '⏸ ' + wait.message;
      _show(disk);
    } else if (disk) {
      disk.textContent = '';
      _hide(disk);
    }
  }).catch(function () { /* ignored */ });
}
