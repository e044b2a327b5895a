/* Tovrane control panel: conventions shared by every page script.
   Page functions that markup names in data-action are plain global functions. */

/* ---- Render data ------------------------------------------------------- */
var TOVRANE_BOOT = window.__tovrane || {};

/* ---- Every request carries the CSRF token ------------------------------ */
var _csrfToken = (function () {
  var meta = document.querySelector('meta[name="csrf-token"]');
  return meta ? meta.getAttribute('content') || '' : '';
})();

// A page outlives the session its token belongs to when the program restarts (without
// APP_SECRET_KEY every session is new): a request refused for its token asks the page's own
// origin for the token of the session it has now and is sent once more, so nothing the artist
// typed is lost. Requests refused together share one token request.

// Whether an answer (its status and JSON body) refuses the request for a stale token.
function staleCsrfRefusal(status, body) {
  return status === 403 && !!body && body.error === 'Invalid CSRF token';
}

// The token to send again a request refused for a stale token that carried `sent`: the one a
// request refused beside it has fetched already, or a fresh one; '' when there is none.
// (Requests made with fetch are sent again by themselves; the upload with progress asks here.)
var renewCsrfToken;
(function () {
  var nativeFetch = window.fetch.bind(window);
  var pending = null;

  function setToken(headers, token) {
    if (typeof Headers !== 'undefined' && headers instanceof Headers) headers.set('X-CSRF-Token', token);
    else headers['X-CSRF-Token'] = token;
  }

  function freshToken() {
    if (!pending) {
      pending = nativeFetch('/api/csrf-token', { credentials: 'same-origin', cache: 'no-store',
        headers: { Accept: 'application/json' } })
        .then(function (r) { return r.ok ? r.json() : null; })
        .then(function (d) {
          var token = d && d.ok === true && typeof d.csrf_token === 'string' ? d.csrf_token : '';
          if (token) {
            _csrfToken = token;
            // The upload with progress reads the token from the page.
            var meta = document.querySelector('meta[name="csrf-token"]');
            if (meta) meta.setAttribute('content', token);
          }
          return token;
        }, function () { return ''; })
        .then(function (token) { pending = null; return token; });
    }
    return pending;
  }

  renewCsrfToken = function (sent) {
    return (_csrfToken !== sent ? Promise.resolve(_csrfToken) : freshToken()).then(function (token) {
      return token && token !== sent ? token : '';
    });
  };

  // Only a request to this origin whose body can be sent again is repeated.
  function repeatable(input, options) {
    if (typeof input !== 'string' && !(typeof URL !== 'undefined' && input instanceof URL)) return false;
    var url;
    try { url = new URL(String(input), window.location.href); } catch (e) { return false; }
    if (url.origin !== window.location.origin) return false;
    return !(typeof ReadableStream !== 'undefined' && options.body instanceof ReadableStream);
  }

  window.fetch = function (input, options) {
    options = options || {};
    if (!options.headers) options.headers = {};
    var sent = _csrfToken;
    setToken(options.headers, sent);
    return nativeFetch(input, options).then(function (r) {
      if (r.status !== 403 || !repeatable(input, options)) return r;
      return r.clone().json().then(function (d) {
        if (!staleCsrfRefusal(r.status, d)) return r;
        return renewCsrfToken(sent).then(function (token) {
          if (!token) return r;
          setToken(options.headers, token);
          return nativeFetch(input, options);
        });
      }, function () { return r; });
    });
  };
})();

// A refusal by the panel's own limiter (it says so with `limited_by`), in the artist's words;
// '' for any other answer. A provider's own limit is reported as that provider's.
function panelLimitText(d) {
  if (!d || d.limited_by !== 'panel') return '';
  var wait = Math.max(1, Math.ceil(Number(d.retry_after) || 60));
  return 'The panel is limiting requests: try again in ' + wait + ' s';
}

// What a reply that did not succeed says: the panel's own limit with its wait, else the
// reply's error, else `fallback`. Every place that shows such a reply goes through here, so a
// refusal by the panel never reads as the vendor's failure.
function replyError(d, fallback) {
  return panelLimitText(d) || (d && d.error ? String(d.error) : '') || (fallback === undefined ? '' : String(fallback));
}

/* ---- Shared page state ------------------------------------------------- */
var currentPage = TOVRANE_BOOT.page || 'dashboard';
var workerRunning = !!TOVRANE_BOOT.worker_running;
var _tplData = Array.isArray(TOVRANE_BOOT.templates) ? TOVRANE_BOOT.templates : [];
var wizardData = TOVRANE_BOOT.wizard_data || {};

/* ---- Text helpers ------------------------------------------------------ */
// Escapes text for element content and for attribute values (both quote kinds).
function escHtml(text) {
  if (text === null || text === undefined) return '';
  return String(text)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// A failure text from the worker or a provider as the artist reads it: a vendor's JSON answer
// gives way to the vendor's own message ("HTTP 500: Printful is down", never the JSON itself),
// and a file path of this machine shrinks to the file's name.
var _REASON_KEYS = ['message', 'error', 'errors', 'detail', 'description', 'reason', 'title', 'msg'];

// The first message a vendor's JSON holds, looked for under the usual names.
function _jsonReason(v, depth) {
  if (depth > 4 || v === null || v === undefined) return '';
  if (typeof v === 'string') return v.trim();
  if (typeof v === 'number' || typeof v === 'boolean') return '';
  if (Array.isArray(v)) {
    for (var i = 0; i < v.length; i++) { var got = _jsonReason(v[i], depth + 1); if (got) return got; }
    return '';
  }
  for (var k = 0; k < _REASON_KEYS.length; k++) {
    if (Object.prototype.hasOwnProperty.call(v, _REASON_KEYS[k])) {
      var found = _jsonReason(v[_REASON_KEYS[k]], depth + 1);
      if (found) return found;
    }
  }
  var keys = Object.keys(v);
  for (var j = 0; j < keys.length; j++) {
    var inner = v[keys[j]];
    if (typeof inner === 'string' && inner.trim()) return keys[j] + ': ' + inner.trim();
    var deeper = typeof inner === 'object' ? _jsonReason(inner, depth + 1) : '';
    if (deeper) return deeper;
  }
  return '';
}

// Where the JSON value that opens `text` ends (bracket after bracket, strings skipped); the
// text's length when it was cut short.
function _jsonEnd(text) {
  var depth = 0;
  var quoted = false;
  for (var i = 0; i < text.length; i++) {
    var c = text.charAt(i);
    if (quoted) {
      if (c === '\\') i++;
      else if (c === '"') quoted = false;
    } else if (c === '"') {
      quoted = true;
    } else if (c === '{' || c === '[') {
      depth++;
    } else if (c === '}' || c === ']') {
      depth--;
      if (depth === 0) return i + 1;
    }
  }
  return text.length;
}

// A JSON text (perhaps cut short) -> its message; '' when none can be read.
function _reasonOfJsonText(text) {
  try { return _jsonReason(JSON.parse(text), 0); } catch (e) { /* cut short: read it by name */ }
  var m = new RegExp('"(?:' + _REASON_KEYS.join('|') + ')"\\s*:\\s*"((?:[^"\\\\]|\\\\.)*)"').exec(text);
  if (!m) return '';
  try { return JSON.parse('"' + m[1] + '"').trim(); } catch (e) { return m[1].trim(); }
}

// A file of this machine named by its path: under a system or home folder, or ending in a
// file name with an extension. An address's path ("/v1/shops.json" after a host) is not one.
var _LOCAL_PATH = /(^|[\s('"=,])(\/(?:home|root|tmp|var|srv|opt|mnt|media|data|usr|Users|private)(?:\/[^\s\/'"()<>,]+)+|(?:\/[^\s\/'"()<>,:]+){2,}\.[A-Za-z0-9]{1,5})(?=$|[\s)'",;:])/g;

function errorInWords(text) {
  if (text === null || text === undefined) return '';
  var s = String(text).replace(/\s+/g, ' ').trim();
  // "/home/ana/.local/share/tovrane/incoming/moon.tif" -> "moon.tif".
  s = s.replace(_LOCAL_PATH, function (m, lead, path) {
    var parts = path.split('/');
    return lead + parts[parts.length - 1];
  });
  // A JSON answer ("HTTP 500 {"error":{"message":"Printful is down"}}") gives its message.
  var out = '';
  var from = 0;
  var re = /[{\[](?=\s*["{\[])/g;
  var m;
  while ((m = re.exec(s)) !== null) {
    var end = m.index + _jsonEnd(s.slice(m.index));
    var why = _reasonOfJsonText(s.slice(m.index, end));
    if (!why) continue;
    var before = s.slice(from, m.index);
    if (/\bHTTP \d{3}\s*$/.test(before)) before = before.replace(/\s*$/, ': ');
    out += before + why;
    from = re.lastIndex = end;
  }
  return out + s.slice(from);
}

function formatBytes(n) {
  n = Number(n) || 0;
  if (n < 1024) return n + ' B';
  if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KB';
  if (n < 1024 * 1024 * 1024) return (n / (1024 * 1024)).toFixed(1) + ' MB';
  return (n / (1024 * 1024 * 1024)).toFixed(2) + ' GB';
}

function _show(el) { if (el) { el.classList.remove('is-hidden'); el.classList.remove('is-hidden-mb12'); } }
function _hide(el) { if (el) el.classList.add('is-hidden'); }

/* ---- Toast -------------------------------------------------------------- */
var _toastTimer = null;
// Where a message shows, ignoring the slide of its entrance (the transform it has now).
function _toastRect(el) {
  var r = el.getBoundingClientRect();
  var dx = 0, dy = 0;
  try {
    var m = new DOMMatrixReadOnly(getComputedStyle(el).transform);
    dx = m.m41;
    dy = m.m42;
  } catch (e) { /* no transform */ }
  return { left: r.left - dx, right: r.right - dx, top: r.top - dy, bottom: r.bottom - dy };
}

// A message never covers the control that has the focus (the Try again a refusal names and
// focuses): when that control lies where the message shows at the bottom, it shows at the top.
function _placeToast(el) {
  el.classList.remove('toast-top');
  var target = document.activeElement;
  if (!target || target === document.body || target === document.documentElement || el.contains(target)) return;
  var t = target.getBoundingClientRect();
  if (!t.width && !t.height) return;
  var covers = function () {
    var r = _toastRect(el);
    return r.left < t.right && t.left < r.right && r.top < t.bottom && t.top < r.bottom;
  };
  if (!covers()) return;
  el.classList.add('toast-top');
  if (covers()) el.classList.remove('toast-top');
}

function toast(msg, kind) {
  var el = document.getElementById('toast');
  if (!el) return;
  // Errors interrupt (alert); every other message waits for a pause (status).
  var urgent = kind === 'err';
  el.setAttribute('role', urgent ? 'alert' : 'status');
  el.setAttribute('aria-live', urgent ? 'assertive' : 'polite');
  el.textContent = msg === null || msg === undefined ? '' : String(msg);
  el.className = 'show' + (kind ? ' ' + kind : '');
  _placeToast(el);
  if (_toastTimer) clearTimeout(_toastTimer);
  _toastTimer = setTimeout(function () {
    el.className = '';
    _toastTimer = null;
  }, kind === 'err' ? 7000 : 3000);
}

/* ---- Page-bound timers ------------------------------------------------- */
// A poll belongs to the page that started it: its timer runs only while that page is shown,
// and switching to another page (or leaving the panel) cancels it. `onCancel` runs when the
// timer is cancelled that way, so the page can pick its work up again when it is shown.
// Each call returns a handle: `live` stays true until the timer is done or cancelled. A timer
// asked for on behalf of a page that is not shown (`page`) starts cancelled.
var _pageTimers = [];

function _pageTimer(fn, ms, repeat, onCancel, page) {
  var handle = { page: page || currentPage, live: true, onCancel: onCancel || null, id: null };
  if (handle.page !== currentPage) {
    handle.live = false;
    return handle;
  }
  var run = function () {
    if (!handle.live) return;
    if (!repeat) _dropPageTimer(handle);
    fn();
  };
  handle.id = repeat ? setInterval(run, ms) : setTimeout(run, ms);
  handle.repeat = !!repeat;
  _pageTimers.push(handle);
  return handle;
}

function _dropPageTimer(handle) {
  handle.live = false;
  var at = _pageTimers.indexOf(handle);
  if (at !== -1) _pageTimers.splice(at, 1);
}

function pageTimeout(fn, ms, onCancel, page) { return _pageTimer(fn, ms, false, onCancel, page); }
function pageInterval(fn, ms, onCancel, page) { return _pageTimer(fn, ms, true, onCancel, page); }
// A handle whose timer a page switch cancelled (not one that ended or was stopped).
function pageTimerCancelled(handle) { return !!handle && !handle.live && !handle.stopped; }

// Stops a timer its page no longer needs (the page's own work ended); no `onCancel`.
function stopPageTimer(handle) {
  if (!handle) return;
  handle.stopped = true;
  if (!handle.live) return;
  if (handle.repeat) clearInterval(handle.id);
  else clearTimeout(handle.id);
  _dropPageTimer(handle);
}

// Cancels the timers of every page but `keep` (all of them without one).
function _cancelPageTimers(keep) {
  _pageTimers.slice().forEach(function (handle) {
    if (keep && handle.page === keep) return;
    stopPageTimer(handle);
    handle.stopped = false;
    if (handle.onCancel) {
      try { handle.onCancel(); } catch (e) { console.error(e); }
    }
  });
}

window.addEventListener('pagehide', function () { _cancelPageTimers(null); });

/* ---- Page switching ---------------------------------------------------- */
var PAGE_LOAD_HOOKS = {
  dashboard: function () { _callIfDefined('_dashboardShown'); },
  setup: function () { _callIfDefined('_readStoresWhenShown'); },
  products: function () { _callIfDefined('loadProducts'); },
  templates: function () {
    _callIfDefined('loadTemplates', 'tpl-rows-main');
    _callIfDefined('loadPrintfulTemplates');
    _callIfDefined('loadPrintifyTemplates');
    _callIfDefined('_templatesPageShown');
  },
  log: function () { _callIfDefined('syncFullLog'); },
  voice: function () { _callIfDefined('voicePageLoad'); },
  intelligence: function () { _callIfDefined('intelPageLoad'); },
  analytics: function () { _callIfDefined('analyticsPageLoad'); }
};

function _callIfDefined(name) {
  var fn = window[name];
  if (typeof fn !== 'function') return undefined;
  return fn.apply(window, Array.prototype.slice.call(arguments, 1));
}

function _navItems() { return document.querySelectorAll('.nav-item'); }

function _setOnlyActiveNav(entry) {
  Array.prototype.forEach.call(_navItems(), function (n) {
    n.classList.remove('active');
    n.removeAttribute('aria-current');
  });
  if (entry) {
    entry.classList.add('active');
    entry.setAttribute('aria-current', 'page');
  }
}

// The document title names the page: its heading, then the product name.
function _setDocumentTitle(page) {
  var heading = page ? page.querySelector('.page-title') : null;
  var text = heading ? heading.textContent.trim() : '';
  document.title = text ? text + ' · Tovrane™' : 'Tovrane™';
}

// After a switch the page heading takes focus, so keyboard and screen-reader users land on it.
function _focusPageHeading(name) {
  var page = document.getElementById('page-' + name);
  var heading = page ? page.querySelector('.page-title') : null;
  if (!heading) return;
  if (!heading.hasAttribute('tabindex')) heading.setAttribute('tabindex', '-1');
  try { heading.focus({ preventScroll: false }); } catch (e) { heading.focus(); }
}

function showPage(name) {
  _cancelPageTimers(name);
  currentPage = name;
  Array.prototype.forEach.call(document.querySelectorAll('.page'), function (p) { p.classList.remove('active'); });
  var page = document.getElementById('page-' + name);
  if (page) {
    page.classList.add('active');
    var hook = PAGE_LOAD_HOOKS[name];
    if (hook) {
      try { hook(); } catch (e) { console.error(e); }
    }
  }
  _setOnlyActiveNav(document.querySelector('.nav-item[data-page="' + name + '"]'));
  _setDocumentTitle(page);
  try { localStorage.setItem('tovrane-current-page', name); } catch (e) { /* storage refused */ }
  if (name === 'dashboard') checkFirstDrop();
}

Array.prototype.forEach.call(document.querySelectorAll('[data-page]'), function (el) {
  el.addEventListener('click', function (ev) {
    ev.preventDefault();
    var target = el.getAttribute('data-page');
    var go = function () {
      // A page chosen in the panel replaces an address that named another page.
      if (/(^|[?&])page=/.test(window.location.search)) {
        try { history.replaceState(null, '', '/'); } catch (e) { /* address unchanged */ }
      }
      showPage(target);
      _setOnlyActiveNav(el);
      _focusPageHeading(target);
    };
    if (currentPage === 'templates' && target !== 'templates' && typeof window._tplDirtyCheck === 'function') {
      window._tplDirtyCheck(go);
    } else {
      go();
    }
  });
});

// A sidebar page entry always leaves settings mode.
document.addEventListener('click', function (ev) {
  var t = ev.target;
  if (t && t.closest && t.closest('.nav-item[data-page]')) document.body.classList.remove('settings-mode');
}, true);

/* ---- Settings mode ----------------------------------------------------- */
function _settingsEntry(step) {
  var wanted = String(step);
  var found = null;
  Array.prototype.forEach.call(document.querySelectorAll('.nav-item[data-args]'), function (n) {
    if (!found && n.getAttribute('data-args') === wanted) found = n;
  });
  return found;
}

function _markSettingsEntry(step) {
  var entry = _settingsEntry(step);
  if (!entry) return;
  _setOnlyActiveNav(entry);
  var label = entry.textContent.trim();
  var title = document.getElementById('settings-page-title');
  if (label && title) title.textContent = label;
}

function _navToSettingsStep(step) {
  document.body.classList.add('settings-mode');
  showPage('setup');
  try {
    if (typeof window.navToStep === 'function') window.navToStep(parseInt(step, 10));
  } catch (e) { /* the pane's own failure must not block the switch */ }
  _markSettingsEntry(step);
  _setDocumentTitle(document.getElementById('page-setup'));
}

// Password fields show the stored secret only as a masked placeholder; an empty or
// masked value is never sent, so leaving such a field untouched changes nothing.
function _isMaskedSecret(v) {
  return typeof v === 'string' && (v === '****' || /^\.\.\.[A-Za-z0-9+\/=_-]{1,8}$/.test(v));
}

function _settingsFieldValue(el) {
  var tag = el.tagName;
  if (tag !== 'INPUT' && tag !== 'SELECT' && tag !== 'TEXTAREA') return undefined;
  var type = (el.getAttribute('type') || '').toLowerCase();
  if (tag === 'INPUT' && (type === 'button' || type === 'submit' || type === 'file' || type === 'reset')) return undefined;
  if (type === 'checkbox') return !!el.checked;
  if (type === 'radio') return el.checked ? el.value : undefined;
  var v = String(el.value || '').trim();
  if (type === 'password' && (v === '' || _isMaskedSecret(v))) return undefined;
  return v;
}

// A field marked data-save-on-pick (a store box filled from a provider's list) holds values
// the page put there while the list loads or after it failed: it is saved only once the
// artist has picked a value in it.
document.addEventListener('change', function (ev) {
  var el = ev.target;
  if (el && el.hasAttribute && el.hasAttribute('data-save-on-pick')) el._picked = true;
}, true);

// A settings field is saved only when the artist changed it: typing, a pick or a tick marks
// it, and its save takes the mark away (a failed save leaves it, so leaving the field again
// tries again). Moving focus through a pane saves nothing.
function _markEdited(ev) {
  var el = ev.target;
  if (el && el.nodeType === 1) el._edited = true;
}
document.addEventListener('input', _markEdited, true);
document.addEventListener('change', _markEdited, true);

function _fieldEdited(el) { return !!(el && el._edited); }

// Saves `body` for the changed field `el` through saveSettings, clearing its mark first.
function saveEditedField(el, body, fields, quiet) {
  el._edited = false;
  return saveSettings(body, fields || [el], quiet).then(function (saved) {
    if (!saved) el._edited = true;
    return saved;
  });
}

document.addEventListener('blur', function (ev) {
  if (!document.body.classList.contains('settings-mode')) return;
  var el = ev.target;
  if (!el || !el.id || !el.closest || !el.closest('.wizard-pane')) return;
  // Fields whose page script saves them in its own form (social block, AI choice).
  if (el.hasAttribute('data-no-blur-save')) return;
  if (!_fieldEdited(el)) return;
  if (el.hasAttribute('data-save-on-pick')) {
    if (!el._picked) return;
    el._picked = false;
  }
  var value = _settingsFieldValue(el);
  if (value === undefined) return;
  // A placeholder of a store box ("- choose a store -") is no store: it never clears one.
  if (value === '' && el.hasAttribute('data-save-on-pick')) return;
  var key = el.getAttribute('data-save-key') || (el.id === 'SHOPIFY_STORE_SELFSERVE' ? 'SHOPIFY_STORE' : el.id);
  if (key !== el.id) {
    var mirror = document.getElementById(key);
    if (mirror) mirror.value = value;
  }
  saveEditedField(el, function () {
    var body = {};
    var now = _settingsFieldValue(el);
    body[key] = now === undefined ? value : now;
    return body;
  });
}, true);

/* ---- Settings saves that report their outcome ---------------------------- */
// Every settings save of the page goes through here, one after the other: a save is sent only
// once the one before it has been answered, so an older save never lands after a newer one
// (each save stores what it sends). A save also outlives the page: leaving or reloading the
// page right after a step does not cancel it (keepalive, within the browser's 64 KiB for such
// requests). Resolves with the response; rejects when the server cannot be reached.
var _settingsSaves = Promise.resolve();
function _utf8Bytes(text) {
  return typeof TextEncoder !== 'undefined' ? new TextEncoder().encode(text).length : text.length * 3;
}
function postSettings(payload) {
  var text = JSON.stringify(payload);
  var send = function () {
    return fetch('/api/config/save', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: text,
      keepalive: _utf8Bytes(text) < 60000
    });
  };
  var sent = _settingsSaves.then(send, send);
  _settingsSaves = sent.then(function () { return null; }, function () { return null; });
  return sent;
}

// Posts settings to the save route. `body` is an object, or a function that builds it at
// each try, so "Try again" sends what the fields hold then. A saved answer shows "Saved"
// and clears the note of every field in `fields`; a refused or failed save leaves the
// typed values where they are and puts a note beside each field, with a button that tries
// again. Resolves to true when the settings were saved. `quiet`: no "Saved" toast (for a
// save the artist did not ask for by leaving one field).
function saveSettings(body, fields, quiet) {
  var els = (fields || []).filter(Boolean);
  var payload = typeof body === 'function' ? body() : body;
  return postSettings(payload).then(function (r) {
    return r.json().then(function (d) { return d; }, function () { return { ok: false, error: 'the server answered ' + r.status }; })
      .then(function (d) {
        if (d && d.ok === true) return '';
        return (d && d.error) || 'the server answered ' + r.status;
      });
  }, function () {
    return 'the server could not be reached';
  }).then(function (problem) {
    els.forEach(function (el) { _settingsSaveNote(el, problem, body, els); });
    if (problem) return false;
    if (!quiet) toast('Saved', 'ok');
    return true;
  });
}

// Where a field's save note goes: after the field (after its reveal wrapper), or after
// the group of a radio button.
function _radioGroupOf(el) {
  return el.type === 'radio' ? el.closest('[role="radiogroup"], .wizard-radios, fieldset') : null;
}

function _saveNoteAnchor(el) {
  if (el.type === 'radio') return _radioGroupOf(el) || el.closest('label') || el;
  return el.closest('.pw-wrap') || el;
}

// One note per field, and one per radio group.
function _saveNoteId(el) {
  var group = _radioGroupOf(el);
  var id = el.type === 'radio' ? (group && group.id) || el.name : el.id || el.name;
  return (id || 'settings') + '-save-error';
}

// Adds the element `id` to what describes `el` (aria-describedby), or takes it away.
function _describedBy(el, id, on) {
  var ids = (el.getAttribute('aria-describedby') || '').split(/\s+/).filter(function (t) { return t && t !== id; });
  if (on) ids.push(id);
  if (ids.length) el.setAttribute('aria-describedby', ids.join(' '));
  else el.removeAttribute('aria-describedby');
}

function _settingsSaveNote(el, problem, body, els) {
  var noteId = _saveNoteId(el);
  var note = document.getElementById(noteId);
  if (!problem) {
    if (note) note.remove();
    _describedBy(el, noteId, false);
    return;
  }
  if (!note) {
    note = document.createElement('div');
    note.id = noteId;
    note.className = 'save-error';
    note.setAttribute('role', 'alert');
    var text = document.createElement('span');
    text.className = 'save-error-text';
    var retry = document.createElement('button');
    retry.type = 'button';
    retry.className = 'btn btn-xs btn-ghost save-error-retry';
    retry.textContent = 'Try again';
    retry.addEventListener('click', function () { if (note._retry) note._retry(); });
    note.appendChild(text);
    note.appendChild(retry);
    _saveNoteAnchor(el).insertAdjacentElement('afterend', note);
  }
  note.querySelector('.save-error-text').textContent =
    'Not saved: ' + String(problem).replace(/[.\s]+$/, '') + '. What you entered is kept here.';
  var button = note.querySelector('.save-error-retry');
  button.disabled = false;
  note._retry = function () {
    button.disabled = true;
    // Focus stays on the note while it stands, and goes back to the field once it is gone.
    saveSettings(body, els).then(function (saved) {
      var target = saved ? el : button;
      try { target.focus({ preventScroll: true }); } catch (e) { target.focus(); }
    });
  };
  _describedBy(el, noteId, true);
}

/* ---- Small delegation helpers ------------------------------------------ */
function _clickEl(id) {
  var el = document.getElementById(id);
  if (el) el.click();
}

function _hideEl(id) {
  var el = document.getElementById(id);
  if (el) el.style.display = 'none';
}

function _cardToggle() {
  var card = this && this.closest ? this.closest('.card') : null;
  if (card) card.classList.toggle('open');
}

function _refreshCompare() {
  var btn = document.getElementById('btn-provider-compare-refresh');
  if (btn) btn.setAttribute('data-refresh', '1');
  _callIfDefined('loadProviderComparison');
}

function _removeTplRow() {
  var row = this && this.closest ? this.closest('.tpl-row-dynamic') : null;
  if (row) row.remove();
}

function _syncClassificationKey(el) {
  var target = document.getElementById('analysis_classification_key');
  if (!el || !target) return;
  target.value = String(el.value || '').trim().toLowerCase().replace(/\s+/g, '_');
}

function _handleFileSelect() {
  var input = document.getElementById('file-input');
  if (input && input.files && input.files.length && typeof window.handleFileSelect === 'function') {
    window.handleFileSelect({ target: input, currentTarget: input });
  }
}

/* ---- Modal dialogs ----------------------------------------------------- */
/* Every modal dialog of the panel (the first-drop overlay, the template editors, the unsaved-
   changes question) opens through openDialog: it takes focus, Tab and Shift+Tab stay inside
   it, Escape does what the dialog says (nothing when it says nothing), and closeDialog gives
   focus back to the control that had it. Dialogs opened over one another are stacked; the
   keys go to the topmost. */
var _FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), ' +
  'textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';
var _openDialogs = [];

function _dialogFocusables(root) {
  return Array.prototype.filter.call(root.querySelectorAll(_FOCUSABLE), function (el) {
    return el.offsetParent !== null || el === document.activeElement;
  });
}

function _focusQuietly(el) {
  if (!el || typeof el.focus !== 'function') return;
  try { el.focus({ preventScroll: true }); } catch (e) { el.focus(); }
}

// The topmost dialog still on the screen (one removed or hidden behind the panel's back is
// forgotten).
function _topDialog() {
  while (_openDialogs.length) {
    var d = _openDialogs[_openDialogs.length - 1];
    if (document.contains(d.root) && !d.root.classList.contains('is-hidden')) return d;
    _openDialogs.pop();
  }
  return null;
}

function _dialogKeydown(ev) {
  var d = _topDialog();
  if (!d) return;
  if (ev.key === 'Escape') {
    if (!d.onEscape) return;
    ev.preventDefault();
    ev.stopPropagation();
    d.onEscape();
    return;
  }
  if (ev.key !== 'Tab') return;
  var items = _dialogFocusables(d.root);
  if (!items.length) {
    ev.preventDefault();
    _focusQuietly(d.fallback);
    return;
  }
  // From outside the list (the page behind, or the dialog's box itself) or past either end,
  // Tab goes round to the other end.
  var at = items.indexOf(document.activeElement);
  if (at === -1 || at === (ev.shiftKey ? 0 : items.length - 1)) {
    ev.preventDefault();
    (ev.shiftKey ? items[items.length - 1] : items[0]).focus();
  }
}
document.addEventListener('keydown', _dialogKeydown, true);

// opts: onEscape (what Escape does), focus (the control that takes focus; else the first one
// of the dialog, else `fallback`), fallback (focused when nothing inside can be: the dialog's
// box, made focusable), opener (the control focus goes back to; by default the one that has
// it now, unless it lies inside the dialog).
function openDialog(root, opts) {
  opts = opts || {};
  var kept = closeDialog(root, false);
  var active = document.activeElement;
  var opener = Object.prototype.hasOwnProperty.call(opts, 'opener') ? opts.opener
    : (kept || (active && active !== document.body && !root.contains(active) ? active : null));
  var fallback = opts.fallback || root;
  if (!fallback.hasAttribute('tabindex')) fallback.setAttribute('tabindex', '-1');
  _openDialogs.push({ root: root, onEscape: opts.onEscape || null, fallback: fallback, opener: opener });
  _focusQuietly(opts.focus || _dialogFocusables(root)[0] || fallback);
}

// Forgets the dialog and, unless giveBack is false, puts focus back where it was when the
// dialog opened. Returns that control (a dialog replaced by its next step hands it on).
function closeDialog(root, giveBack) {
  var opener = null;
  for (var i = _openDialogs.length - 1; i >= 0; i--) {
    if (_openDialogs[i].root !== root) continue;
    opener = _openDialogs[i].opener;
    _openDialogs.splice(i, 1);
  }
  if (giveBack !== false && opener && document.contains(opener)) _focusQuietly(opener);
  return opener;
}

/* ---- First-drop overlay ------------------------------------------------ */
/* Shown on the dashboard until the artist dismisses it, and only while the data folder holds
   no drop yet (the server's queue reply says so); a browser that never saw it does not cover
   the drops of an artist who has them. */
var _firstDropAsked = false;

function checkFirstDrop() {
  var overlay = document.getElementById('first-drop-overlay');
  if (!overlay || !overlay.classList.contains('is-hidden') || _firstDropAsked) return;
  var done = null;
  try { done = localStorage.getItem('tovrane-first-drop-done'); } catch (e) { /* storage refused */ }
  if (done) return;
  var ask = typeof window.dataFolderHasDrops === 'function' ? window.dataFolderHasDrops() : null;
  _firstDropAsked = true;
  Promise.resolve(ask).then(function (has) {
    _firstDropAsked = false;
    // Not known (the server did not answer) counts as not new: the next showing asks again.
    if (has !== false || currentPage !== 'dashboard' || !overlay.classList.contains('is-hidden')) return;
    _show(overlay);
    openDialog(overlay, { onEscape: dismissFirstDrop, fallback: overlay.querySelector('.first-drop-card') });
  });
}

function dismissFirstDrop() {
  try { localStorage.setItem('tovrane-first-drop-done', '1'); } catch (e) { /* storage refused */ }
  var overlay = document.getElementById('first-drop-overlay');
  _hide(overlay);
  if (!overlay) return;
  var back = closeDialog(overlay, true);
  if (!back || !document.contains(back)) _focusQuietly(document.getElementById('drop-zone'));
}

document.addEventListener('DOMContentLoaded', function () {
  var dash = document.getElementById('page-dashboard');
  if (dash && dash.classList.contains('active')) checkFirstDrop();
});

/* ---- Service worker ---------------------------------------------------- */
if ('serviceWorker' in navigator) {
  try {
    navigator.serviceWorker.register('/static/sw.js').catch(function () { /* ignored */ });
  } catch (e) { /* ignored */ }
}
