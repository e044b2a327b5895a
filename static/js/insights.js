/* Insights page: onboarding, Business Weather, Market Weather and the intelligence cards.
   Every text from a reply goes into the page as text (textContent) or through escHtml; a
   colour from a reply reaches a style only when it is a plain hex colour. */
var _intelLoaded = false;
var _intelSnapshot = null;
var _intelAutoRefreshTried = false;
var _intelOnboardAnswers = { art_types: [], products: [], markets: [] };

var INTEL_POLL_MS = 3000;
var INTEL_POLL_ROUNDS = 10;
// Business Weather's first computation can take a while (a dozen indicator fetches).
var INTEL_WEATHER_POLL_ROUNDS = 40;
var _bizWeatherPollSeq = 0;
// Set when leaving the page cancelled the collection poll or the Business Weather poll.
var _intelWatchCancelled = false;
var _bizWeatherCancelled = false;
// The validator of the last snapshot read; a read that sends it is answered 304 while the
// snapshot is unchanged, so a poll does not fetch the whole snapshot every 3 s.
var _intelSnapshotTag = '';
// Provider comparisons shown open; the rest sit in a collapsed list.
var INTEL_ALERTS_OPEN = 5;

var INTEL_HEX_COLOR = /^#[0-9a-fA-F]{3,8}$/;

var INTEL_ACTIONS = {
  create_product: 'Create new product',
  time_drop: 'Schedule the drop',
  add_to_collection: 'Add to collection',
  social_post: 'Post on social',
  update_seo: 'Update SEO tags',
  price_adjustment: 'Adjust pricing'
};
var INTEL_LEVEL_COLORS = {
  sunny: '#22c55e', partly_cloudy: '#84cc16', cloudy: '#facc15', stormy: '#f97316', hurricane: '#ef4444'
};
var INTEL_SEVERITY_COLORS = { emergency: '#ef4444', critical: '#f97316', warning: '#facc15' };
var INTEL_BAND_COLORS = { Hot: '#ff4444', Warm: '#ffaa00', Mild: '#44aaff', Cool: '#8888aa' };
var INTEL_DOTS = { green: '🟢', yellow: '🟡', orange: '🟠', red: '🔴', emergency: '🚨' };
var INTEL_SUB_SCORES = [['Shipping', 'shipping'], ['Economic', 'economic'], ['Demand / POD', 'pod'],
  ['Geo / Supply Chain', 'geo']];
// label, status key (null: no status, ⚫), signal key, format
var INTEL_INDICATORS = [
  ['VIX (Fear)', 'vix', 'vix', 'd1'],
  ['Consumer Sentiment', 'umcsent', 'umcsent', 'd1'],
  ['CPI YoY', 'cpi', 'cpi_yoy_pct', 'pct1'],
  ['Yield Curve', 'yield_curve', 'yield_curve', 'pct2'],
  ['Diesel', 'diesel', 'diesel_per_gal', 'gal'],
  ['WTI Crude', null, 'wti_bbl', 'bbl'],
  ['Fuel Surcharge Est.', null, 'fuel_surcharge_pct', 'pct1'],
  ['Jobless Claims', 'jobless_claims', 'jobless_claims', 'int'],
  ['CC Delinquency', 'delinquency', 'delinquency', 'pct2'],
  ['Home Furnishings YoY', null, 'home_furnishings_yoy_pct', 'pct1']
];
var INTEL_ALERT_TYPES = {
  price_advantage: ['Price', 'in-lime'],
  shipping_advantage: ['Shipping', 'in-accent'],
  quality_advantage: ['Quality', 'in-warn'],
  new_product: ['New Product', 'in-muted']
};
var INTEL_URGENCY = {
  critical: ['Create NOW', 'in-danger'],
  high: ['Start soon', 'in-soon'],
  active_prep: ['In prep window', 'in-warn'],
  upcoming: ['Plan ahead', 'in-accent'],
  planned: ['On the horizon', 'in-muted']
};

/* ---- Small helpers ------------------------------------------------------ */

function _inById(id) { return document.getElementById(id); }

function _inEl(tag, cls, text) {
  var el = document.createElement(tag);
  if (cls) el.className = cls;
  if (text !== undefined && text !== null) el.textContent = String(text);
  return el;
}

function _inFill(box, nodes) {
  if (typeof box === 'string') box = _inById(box);
  if (!box) return null;
  box.textContent = '';
  (nodes || []).forEach(function (n) { if (n) box.appendChild(n); });
  return box;
}

function _inNote(text) { return _inEl('p', 'why-note', text); }

function _inNum(v) {
  if (v === null || v === undefined || v === '' || typeof v === 'boolean') return null;
  var n = Number(v);
  return isFinite(n) ? n : null;
}

function _inList(v) { return Array.isArray(v) ? v : []; }

function _inText(v) { return v === null || v === undefined ? '' : String(v); }

function _inFirst(obj, keys) {
  for (var i = 0; i < keys.length; i++) {
    var v = obj ? obj[keys[i]] : undefined;
    if (v !== null && v !== undefined && v !== '' && !(Array.isArray(v) && !v.length)) return v;
  }
  return undefined;
}

// A colour from a reply, or null when it is anything but a plain hex colour.
function _inSafeColor(v) { return typeof v === 'string' && INTEL_HEX_COLOR.test(v) ? v : null; }

function _inColorOf(v) {
  if (v && typeof v === 'object') v = v.hex !== undefined ? v.hex : v.color;
  return _inSafeColor(v);
}

function _inPct(v) { return Math.round((_inNum(v) || 0) * 100); }

function _inActionWords(code) {
  var c = _inText(code);
  if (INTEL_ACTIONS[c]) return INTEL_ACTIONS[c];
  return c.split('_').filter(function (w) { return w !== ''; }).map(function (w) {
    return w.charAt(0).toUpperCase() + w.slice(1);
  }).join(' ');
}

function _inSlug(label) { return _inText(label).trim().toLowerCase().replace(/\s+/g, '_'); }

// A time stamp from the server as a Date; a stamp without a zone is UTC.
function _inDate(v) {
  var s = _inText(v).trim();
  if (!s) return null;
  if (/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d+)?)?$/.test(s)) s += 'Z';
  var d = new Date(s);
  return isNaN(d.getTime()) ? null : d;
}

// GET a JSON route: resolves with the parsed reply (null when the body is not JSON);
// rejects only when the request itself fails.
function _inGetJson(url) {
  return fetch(url, { headers: { Accept: 'application/json' } }).then(function (r) {
    return r.json().catch(function () { return null; });
  });
}

// Reads the snapshot: resolves with the reply, or with null when it is unchanged since the
// last read (304); rejects when the request fails.
function _intelReadSnapshot() {
  var headers = { Accept: 'application/json' };
  if (_intelSnapshotTag && _intelSnapshot) headers['If-None-Match'] = _intelSnapshotTag;
  return fetch('/api/intelligence/snapshot', { headers: headers, cache: 'no-store' }).then(function (r) {
    if (r.status === 304) return null;
    var tag = r.headers.get('ETag') || '';
    return r.json().catch(function () { return undefined; }).then(function (d) {
      _intelSnapshotTag = d && d.ok === true ? tag : '';
      return d === undefined ? { ok: false } : d;
    });
  });
}

function _inPostJson(url, body) {
  return fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
    body: JSON.stringify(body || {})
  }).then(function (r) { return r.json().catch(function () { return null; }); });
}

function _inStillLoading(id) {
  var el = _inById(id);
  return !!el && /loading/i.test(el.textContent);
}

function _inProgressText(p) {
  if (!p || typeof p !== 'object') return '';
  var done = _inNum(p.done) || 0;
  var total = _inNum(p.total) || 0;
  var label = _inText(p.label);
  var parts = [];
  if (total > 0) parts.push(done + ' of ' + total);
  if (label) parts.push(label);
  return parts.join(' · ');
}

// A progress line with a thin bar (done of total), drawn by the chart script.
function _inProgressNodes(p, text) {
  var box = _inEl('div', 'in-progress-box');
  box.setAttribute('role', 'status');
  box.appendChild(_inEl('div', 'in-progress-text', text));
  var total = p ? _inNum(p.total) || 0 : 0;
  if (total > 0 && window.TovraneCharts) {
    // The line above says it in words; the bar is decoration for assistive technology.
    var bar = TovraneCharts.meter(Math.round((_inNum(p.done) || 0) / total * 100), { color: 'var(--accent)', height: 4 });
    bar.setAttribute('aria-hidden', 'true');
    box.appendChild(bar);
  }
  return box;
}

/* ---- Loading ------------------------------------------------------------ */

function intelPageLoad() {
  // Polls that leaving the page cancelled go on where they stopped.
  if (_intelWatchCancelled) {
    _intelWatchCancelled = false;
    _intelWatchRefresh();
  }
  if (_bizWeatherCancelled) {
    _bizWeatherCancelled = false;
    _bizWeatherLoad(false);
  }
  if (_intelLoaded) return;
  _intelLoaded = true;
  _intelLoadProfile();
  _intelLoadCalendar();
  intelLoadSnapshot();
  _intelLoadProviderAlerts();
  _intelLoadBestsellers();
  _intelLoadCommunity();
  _bizWeatherLoad(false);
}

/* ---- Onboarding --------------------------------------------------------- */

function _intelGroupBox(group) {
  return _inById(group === 'art_types' ? 'intel-art-types' : group === 'products' ? 'intel-products' : 'intel-markets');
}

function intelToggleOpt(btn, group) {
  if (!btn || !_intelOnboardAnswers[group]) return;
  var value = btn.getAttribute('data-value') || _inSlug(btn.textContent);
  var list = _intelOnboardAnswers[group];
  var at = list.indexOf(value);
  var on = at === -1;
  if (on) list.push(value); else list.splice(at, 1);
  btn.classList.toggle('selected', on);
  btn.setAttribute('aria-pressed', on ? 'true' : 'false');
}

function _intelApplySuggestions(s) {
  var pressed = 0;
  ['art_types', 'products', 'markets'].forEach(function (group) {
    var wanted = _inList(s[group]).map(_inText);
    var box = _intelGroupBox(group);
    if (!box) return;
    Array.prototype.forEach.call(box.querySelectorAll('.in-opt'), function (btn) {
      var value = btn.getAttribute('data-value') || _inSlug(btn.textContent);
      if (wanted.indexOf(value) !== -1 && _intelOnboardAnswers[group].indexOf(value) === -1) {
        intelToggleOpt(btn, group);
        pressed += 1;
      }
    });
  });
  if (pressed && s.source_note && !_inById('intel-suggest-banner')) {
    var banner = _inEl('div', 'in-banner', s.source_note);
    banner.id = 'intel-suggest-banner';
    var head = _inById('intel-onboarding-head');
    if (head && head.parentNode) head.parentNode.insertBefore(banner, head.nextSibling);
  }
}

function _intelProfileDone() {
  _hide(_inById('intel-onboarding-card'));
  _hide(_inById('intel-personalized-empty-noprofile'));
  _show(_inById('intel-personalized-empty-nosignals'));
}

function _intelLoadProfile() {
  return _inGetJson('/api/intelligence/profile').then(function (d) {
    if (d && d.ok === true && d.profile && d.profile.onboarding_complete === true) {
      _intelProfileDone();
      return;
    }
    _show(_inById('intel-onboarding-card'));
    if (d && d.suggestions && typeof d.suggestions === 'object') _intelApplySuggestions(d.suggestions);
  }, function () {
    _show(_inById('intel-onboarding-card'));
  });
}

function intelSaveProfile() {
  var a = _intelOnboardAnswers;
  if (!a.art_types.length) { toast('Select at least one art type', 'err'); return; }
  if (!a.products.length) { toast('Select at least one product type', 'err'); return; }
  _inPostJson('/api/intelligence/profile', {
    art_types: a.art_types.slice(), products: a.products.slice(), markets: a.markets.slice()
  }).then(function (d) {
    if (d && d.ok === true) {
      _intelProfileDone();
      toast('Profile saved - recommendations are now personalized', 'ok');
      intelLoadSnapshot();
    } else {
      toast('Could not save profile: ' + ((d && d.error) || 'unknown error'), 'err');
    }
  }, function () {
    toast('Could not save profile', 'err');
  });
}

/* ---- Business Weather --------------------------------------------------- */

function _bizWeatherButton(busy) {
  var btn = _inById('biz-weather-refresh-btn');
  if (!btn) return;
  btn.disabled = !!busy;
  btn.textContent = busy ? 'Refreshing…' : 'Refresh';
}

// Loads (or with refresh, recomputes) the payload. A pending answer shows its progress and
// the card asks again every 3 s, as it does while a stale payload is being refreshed.
function _bizWeatherLoad(refresh) {
  var seq = ++_bizWeatherPollSeq;
  var body = _inById('biz-weather-body');
  if (refresh) {
    _bizWeatherButton(true);
    _inFill(body, [_inNote('Fetching live data from FRED & EIA…')]);
  } else {
    _inFill(body, [_inNote('Loading Business Weather…')]);
  }
  var rounds = 0;
  function ask(url) {
    return _inGetJson(url).then(function (d) {
      if (seq !== _bizWeatherPollSeq) return;
      var waiting = d && (d.pending === true || d.refreshing === true);
      if (d && d.pending === true) {
        var what = _inText(d.error) || 'Fetching live data from FRED & EIA…';
        var count = d.progress && _inNum(d.progress.total) ? ' (' + (_inNum(d.progress.done) || 0) + ' of ' + _inNum(d.progress.total) + ')' : '';
        _inFill(body, [_inProgressNodes(d.progress, what + count)]);
      } else {
        _bizWeatherRender(d);
        if (d && d.refreshing === true) {
          if (body) body.appendChild(_inProgressNodes(d.progress, 'Updating: ' + (_inProgressText(d.progress) || 'fetching live data')));
        }
      }
      rounds += 1;
      if (waiting && rounds < INTEL_WEATHER_POLL_ROUNDS) {
        var away = function () {
          if (seq !== _bizWeatherPollSeq) return;
          _bizWeatherCancelled = true;
          _bizWeatherButton(false);
        };
        var next = function () { if (seq === _bizWeatherPollSeq) ask('/api/early-warning'); };
        if (!pageTimeout(next, INTEL_POLL_MS, away, 'intelligence').live) away();
      } else {
        if (waiting && d.pending === true) _bizWeatherRender(d);
        _bizWeatherButton(false);
      }
    }, function () {
      if (seq !== _bizWeatherPollSeq) return;
      _inFill(body, [_inNote(refresh ? 'Refresh failed. Check API keys and network.'
        : 'Business Weather unavailable, check FRED_API_KEY and EIA_API_KEY in your environment.')]);
      _bizWeatherButton(false);
    });
  }
  return ask(refresh ? '/api/early-warning?refresh=1' : '/api/early-warning');
}

function bizWeatherRefresh() { return _bizWeatherLoad(true); }

function _inSubColor(v) {
  if (v === null) return '#ef4444';
  return v >= 65 ? '#22c55e' : v >= 45 ? '#facc15' : v >= 25 ? '#f97316' : '#ef4444';
}

function _inIndicatorValue(v, format) {
  if (format === 'int') return Math.round(v).toLocaleString('en-US');
  if (format === 'pct1') return v.toFixed(1) + '%';
  if (format === 'pct2') return v.toFixed(2) + '%';
  if (format === 'gal') return '$' + v.toFixed(2) + '/gal';
  if (format === 'bbl') return '$' + v.toFixed(1) + '/bbl';
  return v.toFixed(1);
}

function _bizWeatherRender(d) {
  var body = _inById('biz-weather-body');
  if (!body) return;
  if (d && d.data_status === 'unavailable') {
    _bizWeatherUnavailable(body, d);
    return;
  }
  if (!d || d.ok !== true) {
    _inFill(body, [_inNote(replyError(d, 'No data. Set FRED_API_KEY and EIA_API_KEY environment variables.'))]);
    return;
  }
  var color = INTEL_LEVEL_COLORS[d.level] || '#888';
  var nodes = [];

  var top = _inEl('div', 'in-bw-top');
  var ring = _inEl('div', 'in-bw-ring');
  ring.id = 'biz-weather-ring';
  var score = _inNum(d.score);
  if (window.TovraneCharts) {
    ring.appendChild(TovraneCharts.scoreRing(score, { color: color, size: 72, stroke: 4, caption: '/ 100',
      label: 'Business Weather score ' + (score === null ? 'N/A' : score) + ' of 100' }));
  }
  top.appendChild(ring);
  var words = _inEl('div', 'in-bw-words');
  var level = _inEl('div', 'in-bw-level', (_inText(d.level_icon) + ' ' + _inText(d.level_label)).trim());
  level.style.color = color;
  words.appendChild(level);
  if (d.headline) words.appendChild(_inEl('p', 'in-bw-headline', d.headline));
  top.appendChild(words);
  nodes.push(top);

  nodes.push(_inEl('h4', 'in-section-title', 'Sub-scores'));
  var subs = d.sub_scores || {};
  var subBox = _inEl('div', 'in-subscores');
  subBox.id = 'biz-weather-subscores';
  INTEL_SUB_SCORES.forEach(function (pair) {
    var v = _inNum(subs[pair[1]]);
    var row = _inEl('div', 'in-sub-row');
    row.setAttribute('data-sub', pair[1]);
    row.appendChild(_inEl('span', 'in-sub-label', pair[0]));
    var track = _inEl('span', 'in-sub-track');
    if (window.TovraneCharts) {
      track.appendChild(TovraneCharts.meter(v === null ? 0 : Math.max(0, Math.min(100, v)),
        { color: _inSubColor(v), height: 6, label: pair[0] }));
    }
    row.appendChild(track);
    row.appendChild(_inEl('span', 'in-sub-value', v === null ? 'N/A' : Math.round(v)));
    subBox.appendChild(row);
  });
  nodes.push(subBox);

  nodes.push(_inEl('h4', 'in-section-title', 'Key Indicators'));
  nodes.push(_bizWeatherIndicators(d.signals || {}, d.indicator_statuses || {}));
  nodes.push(_bizWeatherAlerts(_inList(d.alerts), d.data_status !== 'partial'));
  var failed = _bizWeatherFailedSources(d);
  if (failed) nodes.push(failed);
  var events = _inList((d.signals || {}).carrier_events);
  if (events.length) nodes.push(_bizWeatherCarrierEvents(events, (d.data_sources || {}).carrier_events_reviewed));

  var sources = d.data_sources || {};
  var missing = [];
  if (sources.fred_key_present === false) missing.push('FRED_API_KEY');
  if (sources.eia_key_present === false) missing.push('EIA_API_KEY');
  if (missing.length) {
    nodes.push(_inEl('p', 'in-warn-line', '⚠️ Missing API keys: ' + missing.join(', ') +
      ' - data may be incomplete. Set these in your environment to enable full signals.'));
  }
  nodes.push(_bizWeatherFooter(d));
  _inFill(body, nodes);
}

// The sources without data, one line each with the reason: those with no key set apart from
// those that were asked and did not answer.
function _bizWeatherFailedSources(d) {
  var failed = _inList((d.data_sources || {}).failed).filter(function (f) { return f; });
  if (!failed.length) return null;
  var notSet = failed.filter(function (f) { return f.error === 'key not set'; });
  var down = failed.filter(function (f) { return f.error !== 'key not set'; });
  var box = _inEl('div', 'in-bw-failed');
  box.id = 'biz-weather-failed';
  [[down, 'Sources that did not answer'], [notSet, 'Sources not set up']].forEach(function (group) {
    if (!group[0].length) return;
    box.appendChild(_inEl('p', 'in-warn-line', '⚠️ ' + group[1] + ' (' + group[0].length + '):'));
    var list = _inEl('ul', 'in-small');
    group[0].forEach(function (f) { list.appendChild(_inEl('li', '', _inText(f.source) + ': ' + _inText(f.error))); });
    box.appendChild(list);
  });
  return box;
}

// No live source answered: no score, level or verdict is shown as if it were measured.
function _bizWeatherUnavailable(body, d) {
  var nodes = [_inEl('div', 'in-bw-level', 'Data unavailable')];
  var failedList = _inList((d.data_sources || {}).failed);
  var noneSetUp = failedList.length > 0 && failedList.every(function (f) { return f && f.error === 'key not set'; });
  nodes.push(_inEl('p', 'in-bw-headline', noneSetUp
    ? 'No economic source has a key set, so there is no Business Weather reading.'
    : 'No economic source answered, so there is no Business Weather reading.'));
  var failed = _bizWeatherFailedSources(d);
  if (failed) nodes.push(failed);
  var events = _inList((d.signals || {}).carrier_events);
  if (events.length) nodes.push(_bizWeatherCarrierEvents(events, (d.data_sources || {}).carrier_events_reviewed));
  nodes.push(_bizWeatherFooter(d));
  _inFill(body, nodes);
}

function _bizWeatherIndicators(signals, statuses) {
  var table = _inEl('table', 'in-table in-indicators');
  var tbody = _inEl('tbody');
  var row = null;
  INTEL_INDICATORS.forEach(function (ind, i) {
    if (i % 2 === 0) { row = _inEl('tr'); tbody.appendChild(row); }
    var dot = ind[1] === null ? '⚫' : INTEL_DOTS[statuses[ind[1]]] || '⚪';
    var v = _inNum(signals[ind[2]]);
    row.appendChild(_inEl('td', 'in-ind-label', ind[0]));
    var cell = _inEl('td', 'in-ind-value' + (v === null ? ' in-muted' : ''));
    cell.setAttribute('data-indicator', ind[2]);
    cell.textContent = dot + ' ' + (v === null ? 'N/A' : _inIndicatorValue(v, ind[3]));
    row.appendChild(cell);
  });
  table.appendChild(tbody);
  return table;
}

function _bizWeatherAlerts(alerts, complete) {
  var box = _inEl('div', 'in-bw-alerts');
  box.id = 'biz-weather-alerts';
  var active = alerts.filter(function (a) { return a && a.severity !== 'info'; });
  if (!active.length) {
    box.appendChild(complete ? _inEl('p', 'in-ok-line', 'No active warnings - conditions look healthy.')
      : _inEl('p', 'in-muted', 'No active warnings in the data that answered.'));
    return box;
  }
  box.appendChild(_inEl('h4', 'in-section-title', 'Active Alerts (' + active.length + ')'));
  active.slice(0, 6).forEach(function (a) {
    var color = INTEL_SEVERITY_COLORS[a.severity] || '#888';
    var item = _inEl('div', 'in-alert');
    item.style.borderLeft = '3px solid ' + color;
    var head = _inEl('div', 'in-alert-head', (_inText(a.severity) + ' · ' + _inText(a.category)).toUpperCase());
    head.style.color = color;
    item.appendChild(head);
    item.appendChild(_inEl('div', 'in-alert-headline', a.headline));
    if (a.recommendation) item.appendChild(_inEl('div', 'in-alert-rec', '→ ' + a.recommendation));
    box.appendChild(item);
  });
  return box;
}

function _bizWeatherCarrierEvents(events, reviewed) {
  var box = _inEl('div', 'in-bw-carriers');
  box.id = 'biz-weather-carriers';
  box.appendChild(_inEl('h4', 'in-section-title', 'Carrier Rate Events'));
  if (reviewed) box.appendChild(_inEl('p', 'in-muted in-small', 'built-in list, reviewed ' + reviewed));
  events.forEach(function (e) {
    if (!e) return;
    var days = _inNum(e.days_to_effective);
    days = days === null ? 0 : days;
    var timing = days > 0 ? 'in ' + days + ' days' : days >= -30 ? 'NOW ACTIVE' : 'recent';
    var line = _inEl('div', 'in-carrier ' + (days <= 14 ? 'in-orange' : 'in-warn'),
      '⚡ ' + _inText(e.carrier) + ' +' + _inText(e.pct) + '% ' + _inText(e.type) + ' (' + timing + ')');
    box.appendChild(line);
    if (e.note) box.appendChild(_inEl('div', 'in-muted in-small', e.note));
  });
  return box;
}

function _bizWeatherFooter(d) {
  var foot = _inEl('p', 'in-bw-footer in-muted in-small');
  if (d.cached === true) {
    foot.appendChild(document.createTextNode('Cached · '));
    var again = _inEl('a', 'in-link', 'refresh');
    again.href = '#';
    again.setAttribute('data-action', 'bizWeatherRefresh');
    foot.appendChild(again);
  } else {
    var at = _inDate(d.last_updated);
    var kind = d.data_status === 'unavailable' ? 'No live data' : d.data_status === 'partial' ? 'Partial data' : 'Live data';
    foot.appendChild(document.createTextNode(kind + ' · ' + (at ? at.toLocaleTimeString() : '')));
  }
  foot.appendChild(document.createTextNode(' '));
  var full = _inEl('a', 'in-link', 'View full briefing →');
  full.href = '/api/early-warning/briefing';
  full.target = '_blank';
  full.rel = 'noopener';
  foot.appendChild(full);
  return foot;
}

/* ---- Signal collection -------------------------------------------------- */

function _intelRefreshButtons(busy) {
  var head = _inById('intel-refresh-btn');
  var inline = _inById('intel-refresh-inline-btn');
  if (head) { head.disabled = busy; head.textContent = busy ? 'Collecting...' : 'Refresh Signals'; }
  if (inline) { inline.disabled = busy; inline.textContent = busy ? 'Collecting signals…' : 'Collect Signals Now'; }
}

function _intelDetail(text) {
  var el = _inById('intel-temp-detail');
  if (el) el.textContent = text;
}

function _intelShowProgress(p) {
  var el = _inById('intel-refresh-progress');
  if (!el) return;
  var text = _inProgressText(p);
  if (!text) { _hide(el); return; }
  _inFill(el, [_inProgressNodes(p, 'Collecting: ' + text)]);
  _show(el);
}

// The banner under the page header that says what the collection is doing or did.
function _intelBanner(text) {
  var banner = _inById('intel-auto-banner');
  if (!banner) {
    banner = _inEl('div', 'in-banner', '');
    banner.id = 'intel-auto-banner';
    banner.setAttribute('role', 'status');
    var header = _inById('intel-page-header');
    if (!header || !header.parentNode) return;
    header.parentNode.insertBefore(banner, header.nextSibling);
  }
  banner.textContent = text;
}

function _intelDropBanner() {
  var banner = _inById('intel-auto-banner');
  if (banner) banner.remove();
}

// A collection that did not happen or ended in an error: the buttons come back and the
// detail and the banner say so.
function _intelRefreshFailed(text, why) {
  _intelRefreshButtons(false);
  _intelDetail(text);
  if (_inById('intel-auto-banner') || why) _intelBanner('Collection failed' + (why ? ': ' + why : '') + ' - try again.');
}

function intelRefresh() {
  _intelRefreshButtons(true);
  _intelDetail('Collecting signals from 12+ sources - takes about 15 seconds…');
  if (_inById('intel-auto-banner')) _intelBanner('Collecting signals from your data sources, this takes about 15 seconds.');
  return _inPostJson('/api/intelligence/refresh', {}).then(function (d) {
    // Refused by the panel's own limit: no collection was started, so none failed.
    var limited = panelLimitText(d);
    if (limited) {
      _intelRefreshButtons(false);
      _intelDetail('Signal collection not started: ' + limited + '.');
      if (_inById('intel-auto-banner')) _intelBanner('Signal collection not started: ' + limited + '.');
      return;
    }
    if (!d || d.ok !== true) {
      _intelRefreshFailed('Signal collection failed. Try again.');
      return;
    }
    _intelWatchRefresh();
  }, function () {
    _intelRefreshFailed('Signal collection failed. Check your connection.');
  });
}

function _intelSignalCount(data) {
  var weather = data && data.market_weather && typeof data.market_weather === 'object' ? data.market_weather : {};
  var temp = weather.temperature && typeof weather.temperature === 'object' ? weather.temperature : null;
  return temp ? _inNum(temp.signal_count) || 0 : 0;
}

// Says what the collection came to once its poll has ended.
function _intelCollectionEnded(stillRunning) {
  var data = _intelSnapshot && _intelSnapshot.data ? _intelSnapshot.data : {};
  var status = data.refresh_status && typeof data.refresh_status === 'object' ? data.refresh_status : {};
  if (stillRunning) {
    _intelRefreshButtons(false);
    _intelBanner('Collection still running after 30 seconds - press Refresh Signals to look again.');
    return;
  }
  if (status.error) {
    _intelRefreshFailed('Signal collection failed. Try again.', errorInWords(_inText(status.error)));
    return;
  }
  _intelRefreshButtons(false);
  var count = _intelSignalCount(data);
  if (count > 0) {
    _intelDropBanner();
  } else {
    _intelBanner('Collection finished: no signals - check your sources');
    _intelDetail(_intelNoSourceText(data.market_weather || {}, null));
  }
}

// Follows a collection: every 3 s it reads the snapshot (answered 304 while nothing has
// changed) until its refresh status says the collection ended, at most 10 times; then the
// snapshot is drawn once more and the banner says what came of it. Failed reads are ignored
// but count. The poll belongs to this page: leaving it cancels the poll and coming back
// resumes it.
function _intelWatchRefresh() {
  var rounds = 0;
  function tick() {
    rounds += 1;
    _intelReadSnapshot().then(function (d) {
      if (d === null) return false;  // unchanged
      var data = d && d.ok === true && d.data && typeof d.data === 'object' ? d.data : null;
      if (!data) return false;
      _intelSnapshot = d;
      var status = data.refresh_status && typeof data.refresh_status === 'object' ? data.refresh_status : {};
      if (status.running === true) {
        _intelShowProgress(status.progress);
        return false;
      }
      return true;
    }, function () { return false; }).then(function (ended) {
      if (ended || rounds >= INTEL_POLL_ROUNDS) {
        _hide(_inById('intel-refresh-progress'));
        var finish = function () { _intelCollectionEnded(!ended); };
        intelLoadSnapshot().then(finish, finish);
      } else {
        schedule();
      }
    });
  }
  function schedule() {
    var away = function () { _intelWatchCancelled = true; };
    // Asked for after the artist left the page: it starts when the page is shown again.
    if (!pageTimeout(tick, INTEL_POLL_MS, away, 'intelligence').live) away();
  }
  schedule();
}

/* ---- Snapshot ----------------------------------------------------------- */

function intelLoadSnapshot() {
  return _intelReadSnapshot().then(function (d) {
    if (d === null) d = _intelSnapshot;  // unchanged: draw the kept one
    if (!d || d.ok !== true || !d.data || typeof d.data !== 'object') {
      if (_inStillLoading('intel-niche-body')) _inFill('intel-niche-body', [_inNote('No niche opportunities yet. Click Collect Signals above.')]);
      if (_inStillLoading('intel-entertainment-body')) _inFill('intel-entertainment-body', [_inNote('No trending themes yet. Click Collect Signals above.')]);
      return;
    }
    _intelSnapshot = d;
    _intelRenderSnapshot(d.data);
  }, function () {
    var msg = 'Could not load. Check connection and click Refresh on the page.';
    if (_inStillLoading('intel-niche-body')) _inFill('intel-niche-body', [_inNote(msg)]);
    if (_inStillLoading('intel-entertainment-body')) _inFill('intel-entertainment-body', [_inNote(msg)]);
  });
}

function _intelRenderSnapshot(data) {
  var weather = data.market_weather && typeof data.market_weather === 'object' ? data.market_weather : {};
  var temp = weather.temperature && typeof weather.temperature === 'object' ? weather.temperature : null;
  var count = temp ? _inNum(temp.signal_count) || 0 : 0;
  if (count === 0 && !_intelAutoRefreshTried) {
    _intelAutoRefreshTried = true;
    if (!_inById('intel-auto-banner')) _intelBanner('Collecting signals from your data sources, this takes about 15 seconds.');
    intelRefresh();
  } else if (count > 0) {
    _intelDropBanner();
  }
  _intelRenderWeather(weather, temp, count);
  _intelRenderRecs(_inList(data.recommendations));
  _intelRenderColors(data.color_alignment);
  _intelRenderEntertainment(data.entertainment_opportunities || data.entertainment);
  _intelRenderFeed(data.personalized_feed);
  _intelRenderNiches(_inList(data.niche_opportunities));
}

// The sources of the last collection that failed: the reading's list, else those the
// provider health reports offline.
function _intelFailedSources(weather, temp) {
  var failed = temp ? _inList(temp.failed_providers).map(_inText) : [];
  var health = weather.provider_health;
  if (!failed.length && health && typeof health === 'object') {
    Object.keys(health).forEach(function (n) {
      var s = health[n] && typeof health[n] === 'object' ? health[n].status : health[n];
      if (s === 'error' || s === 'unavailable') failed.push(n);
    });
  }
  return failed;
}

// The statuses of the last collection's sources: how many answered (ok, partial), and which
// failed.
function _intelHealthCounts(weather) {
  var health = weather.provider_health && typeof weather.provider_health === 'object' ? weather.provider_health : null;
  var out = { total: 0, ok: 0, partial: 0, offline: [] };
  if (!health) return out;
  Object.keys(health).forEach(function (n) {
    var s = health[n] && typeof health[n] === 'object' ? health[n].status : health[n];
    out.total += 1;
    if (s === 'ok') out.ok += 1;
    else if (s === 'partial') out.partial += 1;
    else if (s === 'error') out.offline.push(n);
  });
  return out;
}

// Nothing collected. Either no source answered at all, or some answered with nothing to read:
// the card says which, and never both.
function _intelNoSourceText(weather, temp) {
  var failed = _intelFailedSources(weather, temp);
  var failedText = failed.length ? ' (failed: ' + failed.slice(0, 12).join(', ') + (failed.length > 12 ? '…' : '') + ')' : '';
  var h = _intelHealthCounts(weather);
  var answered = h.ok + h.partial;
  if (answered > 0) {
    return 'No signals collected: ' + answered + ' of ' + h.total + ' sources answered, none with a market signal' +
      failedText + '. Press Refresh Signals to try again.';
  }
  return 'No source answered: no signals collected' + failedText + '. Check your connection, then press Refresh Signals.';
}

function _intelRenderWeather(weather, temp, count) {
  if (temp && count === 0) {
    // Nothing collected: there is no temperature to read, only whether any source answered.
    var none = _inById('intel-temp-gauge');
    if (none) none.textContent = '--';
    var noneLabel = _inById('intel-temp-label');
    if (noneLabel) noneLabel.textContent = 'No data yet';
    _intelDetail(weather.last_refresh ? _intelNoSourceText(weather, temp) : 'Signals not collected yet.');
    _show(_inById('intel-refresh-inline-btn'));
  } else if (temp) {
    var score = _inNum(temp.score) || 0;
    var color = INTEL_BAND_COLORS[temp.temperature] || 'var(--muted)';
    var gauge = _inById('intel-temp-gauge');
    if (gauge && window.TovraneCharts) {
      _inFill(gauge, [TovraneCharts.gauge(score, { color: color, label: 'Market temperature ' + score + ' of 100' })]);
    } else if (gauge) {
      gauge.textContent = String(score);
    }
    var label = _inById('intel-temp-label');
    if (label) label.textContent = _inText(temp.temperature) + ' - ' + _inText(temp.label);
    var topics = _inList(temp.top_topics).slice(0, 3).map(function (t) {
      return t && typeof t === 'object' ? _inText(_inFirst(t, ['topic', 'name', 'keyword'])) : _inText(t);
    });
    _intelDetail(_inText(temp.signal_count === undefined ? 0 : temp.signal_count) + ' signals from ' +
      _inText(temp.active_providers === undefined ? 0 : temp.active_providers) + ' sources. Top: ' + topics.join(', ') +
      (_inList(temp.failed_providers).length ? ' · ' + _inList(temp.failed_providers).length + ' sources failed' : ''));
    // Without any signal the inline button stays: it is the way to collect them.
    if (count > 0) _hide(_inById('intel-refresh-inline-btn'));
    else _show(_inById('intel-refresh-inline-btn'));
  }
  var health = weather.provider_health;
  var line = _inById('intel-providers');
  if (!line || !health || typeof health !== 'object') return;
  var h = _intelHealthCounts(weather);
  var ok = h.ok, partial = h.partial, offline = h.offline;
  // With nothing collected the sources that answered are not "reporting": they had nothing.
  var text = temp && count === 0 && weather.last_refresh
    ? (ok + partial) + ' of ' + h.total + ' sources answered, none with a signal'
    : ok + ' of ' + h.total + ' sources reporting';
  if (partial) text += ', ' + partial + ' partial';
  if (offline.length) text += ', ' + offline.length + ' offline';
  var nodes = [_inEl('span', '', text)];
  if (offline.length) {
    var det = _inEl('details', 'in-offline');
    det.appendChild(_inEl('summary', '', 'Offline sources'));
    det.appendChild(_inEl('div', 'in-danger', offline.slice(0, 12).join(', ') + (offline.length > 12 ? '…' : '')));
    nodes.push(det);
  }
  _inFill(line, nodes);
}

function _intelThumb(id, vote, title) {
  var b = _inEl('button', 'btn btn-ghost btn-xs in-thumb', vote === 'up' ? '👍' : '👎');
  b.type = 'button';
  b.title = title;
  b.setAttribute('data-action', 'intelFeedback');
  b.setAttribute('data-args', 'this');
  b.setAttribute('data-fid', id);
  b.setAttribute('data-vote', vote);
  return b;
}

// A card block with its bold title and an optional badge ([text, class, tooltip]).
function _intelCard(cls, title, badge) {
  var card = _inEl('div', cls);
  var head = _inEl('div', 'in-rec-head');
  head.appendChild(_inEl('strong', '', title));
  if (badge) {
    var b = _inEl('span', 'badge' + (badge[1] ? ' ' + badge[1] : ''), badge[0]);
    if (badge[2]) b.title = badge[2];
    head.appendChild(b);
  }
  card.appendChild(head);
  return card;
}

function _intelRenderRecs(recs) {
  if (!recs.length) {
    _inFill('intel-recs-body', [_inNote('No recommendations yet. Collect signals first.')]);
    return;
  }
  _inFill('intel-recs-body', recs.map(function (r, i) {
    r = r || {};
    var card = _intelCard('in-rec', r.title,
      r.bestseller_aligned ? ['★ Matches your bestsellers', 'in-badge-best', 'Matches your bestsellers'] : null);
    card.appendChild(_inEl('div', 'in-muted in-small', _inPct(r.confidence) + '% signal strength'));
    if (r.description) card.appendChild(_inEl('p', 'in-rec-desc', r.description));
    if (r.suggested_action) card.appendChild(_inEl('div', 'in-accent', '→ ' + _inActionWords(r.suggested_action)));
    if (r.reasoning) card.appendChild(_inEl('p', 'in-muted in-small', r.reasoning));
    var bp = r.best_provider;
    if (bp && typeof bp === 'object') {
      var margin = _inNum(bp.margin_percent);
      if (margin === null && r.margin_estimate && typeof r.margin_estimate === 'object') margin = _inNum(r.margin_estimate.margin_percent);
      card.appendChild(_inEl('div', 'in-small', 'Best provider: ' + _inText(bp.provider_name) + ' · $' +
        _inText(bp.base_cost) + ' base · ' + (margin === null ? 0 : margin) + '% margin'));
    }
    var id = r.id !== undefined && r.id !== null && r.id !== '' ? String(r.id) : String(i);
    var thumbs = _inEl('div', 'in-thumbs');
    thumbs.appendChild(_intelThumb(id, 'up', 'This is relevant to my work'));
    thumbs.appendChild(_intelThumb(id, 'down', 'Not relevant to my work'));
    card.appendChild(thumbs);
    return card;
  }));
}

function _intelSwatch(color, title) {
  var s = _inEl('span', 'in-swatch');
  var safe = _inColorOf(color);
  if (safe) s.style.background = safe;
  s.title = title;
  return s;
}

function _intelRenderColors(c) {
  if (!c || typeof c !== 'object') return;
  _hide(_inById('intel-color-empty'));
  var pct = _inPct(c.overall_alignment);
  var cls = pct >= 70 ? 'in-accent' : pct >= 40 ? 'in-warn' : 'in-muted';
  var top = _inEl('div', 'in-color-top');
  top.appendChild(_inEl('div', 'in-color-score ' + cls, pct + '%'));
  var words = _inEl('div', '');
  if (c.verdict) words.appendChild(_inEl('div', 'in-color-verdict', c.verdict));
  words.appendChild(_inEl('div', 'in-muted in-small', pct >= 70 ? 'Your palette is on-trend for 2026'
    : pct >= 40 ? 'Some of your colors align with 2026 trends' : 'Your palette diverges from current 2026 trends'));
  top.appendChild(words);
  var nodes = [top];
  _inList(c.strong_matches).slice(0, 3).forEach(function (m) {
    m = m || {};
    var pair = m.matched_pair && typeof m.matched_pair === 'object' ? m.matched_pair : m;
    var row = _inEl('div', 'in-color-row');
    row.appendChild(_intelSwatch(pair.artwork_color, 'Your artwork color'));
    row.appendChild(_inEl('span', 'in-muted', '→'));
    row.appendChild(_intelSwatch(pair.trend_color, '2026 trend color'));
    row.appendChild(_inEl('span', '', m.palette_title));
    var dist = _inNum(m.best_match_distance);
    dist = dist === null ? Infinity : dist;
    row.appendChild(_inEl('span', 'in-muted in-small', dist < 10 ? 'near-perfect match' : dist < 20 ? 'strong match'
      : dist < 35 ? 'good match' : 'loose match'));
    nodes.push(row);
  });
  _inFill('intel-color-body', nodes);
}

function _intelTags(texts) {
  var row = _inEl('div', 'in-tags');
  texts.forEach(function (t) { row.appendChild(_inEl('span', 'badge in-tag', t)); });
  return row;
}

function _intelLine(label, value) {
  var line = _inEl('div', 'in-small');
  line.appendChild(_inEl('span', 'in-muted', label + ' '));
  line.appendChild(document.createTextNode(value));
  return line;
}

function _intelRenderEntertainment(ent) {
  ent = ent && typeof ent === 'object' ? ent : {};
  var items = _inList(ent.opportunities).length ? ent.opportunities : _inList(ent.signals);
  if (!items.length) {
    _inFill('intel-entertainment-body', [_inNote('No entertainment signals yet. Click Refresh Signals to collect TMDb and Ticketmaster data.')]);
    return;
  }
  var nodes = [];
  var styles = _inList(ent.top_styles).slice(0, 5).map(function (s) {
    return s && typeof s === 'object' ? _inText(_inFirst(s, ['style', 'keyword'])) : _inText(s);
  });
  if (styles.length) {
    nodes.push(_intelTags(styles));
  } else {
    var kws = _inList(ent.trending_art_keywords).slice(0, 6).map(function (k) {
      return k && typeof k === 'object' ? _inText(k.keyword) + ' (' + _inText(k.count) + ')' : _inText(k);
    });
    if (kws.length) nodes.push(_intelTags(kws));
  }
  items.slice(0, 8).forEach(function (o) {
    o = o || {};
    var card = _inEl('div', 'in-ent');
    var title = _inFirst(o, ['source_title', 'topic']);
    if (title !== undefined) card.appendChild(_inEl('strong', '', title));
    var score = _inNum(o.opportunity_score);
    if (score) card.appendChild(_inEl('span', 'in-muted in-small in-gap', Math.round(score * 100) + '% opportunity'));
    if (o.timing_message) {
      var urgency = o.timing && typeof o.timing === 'object' ? o.timing.urgency : '';
      var cls = urgency === 'urgent' || urgency === 'high' ? 'in-timing-high' : urgency === 'medium' ? 'in-timing-medium' : 'in-timing-low';
      card.appendChild(_inEl('span', 'badge ' + cls, o.timing_message));
    }
    var style = _inList(_inFirst(o, ['styles', 'suggested_keywords'])).slice(0, 3).map(function (s) {
      return s && typeof s === 'object' ? _inText(_inFirst(s, ['style', 'keyword', 'name'])) : _inText(s);
    });
    if (style.length) card.appendChild(_intelLine('Style:', style.join(', ')));
    var products = _inList(o.products).slice(0, 3).map(function (p) {
      return p && typeof p === 'object' ? _inText(_inFirst(p, ['name', 'product', 'title'])) : _inText(p);
    });
    if (products.length) card.appendChild(_intelLine('Products:', products.join(', ')));
    var colors = _inList(_inFirst(o, ['hex_palette', 'suggested_colors'])).slice(0, 4);
    if (colors.length) {
      var pal = _inEl('div', 'in-small');
      pal.appendChild(_inEl('span', 'in-muted', 'Palette: '));
      colors.forEach(function (c) {
        var raw = c && typeof c === 'object' ? _inText(c.hex !== undefined ? c.hex : c.color) : _inText(c);
        var dot = _intelSwatch(c, raw);
        dot.classList.add('in-dot');
        pal.appendChild(dot);
      });
      card.appendChild(pal);
    }
    if (o.audience) card.appendChild(_intelLine('Audience:', _inText(o.audience)));
    var note = _inFirst(o, ['opportunity_note', 'copy_angle']);
    if (note !== undefined) card.appendChild(_inEl('div', 'in-accent in-italic', note));
    var action = _inFirst(o, ['action_brief', 'demand_reasoning']);
    if (action !== undefined) card.appendChild(_inEl('div', 'in-muted in-small', action));
    nodes.push(card);
  });
  _inFill('intel-entertainment-body', nodes);
}

function _intelRenderFeed(pf) {
  var feed = pf && typeof pf === 'object' ? _inList(pf.feed) : [];
  if (!feed.length) return;
  _hide(_inById('intel-personalized-empty-noprofile'));
  _hide(_inById('intel-personalized-empty-nosignals'));
  _inFill('intel-personalized-feed', feed.map(function (f) {
    f = f || {};
    var card = _intelCard('in-feed' + (f.is_discovery ? ' in-discovery' : ''), _inFirst(f, ['title', 'topic']),
      f.is_discovery ? ['Discovery', 'in-badge-discovery', 'Outside your usual style - high-potential niche opportunity'] : null);
    card.appendChild(_inEl('div', 'in-muted in-small', _inPct(f.final_score) + '% match'));
    var hint = _inFirst(f, ['relevance_hint', 'action_hint', 'summary']);
    if (hint !== undefined) card.appendChild(_inEl('p', 'in-small', hint));
    return card;
  }));
}

// Niche scores rest on collected signals, or (before any) only on the built-in taxonomy: then
// they are shown as reference scores, without the claims no measurement stands behind.
var INTEL_NICHE_NOTE_MEASURED = 'Cross-niche combinations of a subject with a style or an audience, scored by novelty and by how strongly your collected signals speak of them.';
var INTEL_NICHE_NOTE_REFERENCE = 'No signals collected yet: these combinations come from the built-in niche table, scored on novelty and fixed baseline trends. Demand and competition are not measured until signals are collected.';

function _intelRenderNiches(niches) {
  var reference = niches.some(function (n) { return n && n.score_basis === 'reference'; });
  var note = _inById('intel-niche-note');
  if (note && niches.length) note.textContent = reference ? INTEL_NICHE_NOTE_REFERENCE : INTEL_NICHE_NOTE_MEASURED;
  if (!niches.length) {
    _inFill('intel-niche-body', [_inNote('No niche opportunities detected yet. Collect signals first.')]);
    return;
  }
  _inFill('intel-niche-body', niches.slice(0, 6).map(function (n) {
    n = n || {};
    var ref = n.score_basis === 'reference';
    var card = _inEl('div', 'in-niche');
    card.appendChild(_inEl('strong', '', _inFirst(n, ['niche_name', 'combination', 'niche', 'title'])));
    // The written reasons speak of demand and competition: shown only when signals were scored.
    var reason = ref ? undefined : _inFirst(n, ['reasoning', 'description', 'opportunity_note']);
    if (reason !== undefined) card.appendChild(_inEl('p', 'in-small', reason));
    var action = _inFirst(n, ['suggested_action', 'action_brief']);
    if (action !== undefined) {
      var a = _inText(action);
      card.appendChild(_inEl('div', 'in-accent in-small', '→ ' + (/^[a-z_]+$/.test(a) ? _inActionWords(a) : a)));
    }
    var score = _inNum(n.opportunity_score);
    if (score) {
      card.appendChild(_inEl('div', 'in-muted in-small', ref
        ? Math.round(score * 100) + '% reference score (built-in table, not measured demand)'
        : Math.round(score * 100) + '% opportunity score'));
    }
    return card;
  }));
}

/* ---- Feedback ----------------------------------------------------------- */

// (signal id, "up" or "down"), or a thumbs button carrying both in data-fid and data-vote.
function intelFeedback(signalId, vote) {
  if (signalId && signalId.nodeType === 1) {
    vote = signalId.getAttribute('data-vote');
    signalId = signalId.getAttribute('data-fid');
  }
  if (signalId === null || signalId === undefined || (vote !== 'up' && vote !== 'down')) return;
  _inPostJson('/api/intelligence/feedback', { signal_id: String(signalId), feedback: vote }).then(function (d) {
    if (d && d.ok === true) toast('Feedback recorded - recommendations will improve over time', 'ok');
  }, function () { /* nothing shows on a failure */ });
}

/* ---- Cards from their own routes ---------------------------------------- */

function _intelLoadCalendar() {
  return _inGetJson('/api/intelligence/calendar').then(function (d) {
    if (!d || d.ok !== true) {
      _inFill('intel-calendar-body', [_inNote('Calendar unavailable right now. Click Refresh on the page to retry.')]);
      return;
    }
    var events = _inList(d.events);
    if (!events.length) {
      _inFill('intel-calendar-body', [_inNote('No upcoming events in the next 3 months.')]);
      return;
    }
    var table = _inEl('table', 'in-table');
    var head = _inEl('tr');
    ['Event', 'Date', 'Start creating in', 'Status'].forEach(function (h) { head.appendChild(_inEl('th', '', h)); });
    var thead = _inEl('thead');
    thead.appendChild(head);
    table.appendChild(thead);
    var tbody = _inEl('tbody');
    events.slice(0, 10).forEach(function (e) {
      e = e || {};
      var tr = _inEl('tr');
      tr.appendChild(_inEl('td', '', e.name));
      tr.appendChild(_inEl('td', '', e.event_date));
      var days = _inNum(e.days_until_prep);
      tr.appendChild(_inEl('td', '', days !== null && days > 0 ? days + ' days' : 'Create now'));
      var u = INTEL_URGENCY[e.urgency] || [_inText(e.urgency), 'in-muted'];
      tr.appendChild(_inEl('td', u[1], u[0]));
      tbody.appendChild(tr);
    });
    table.appendChild(tbody);
    _inFill('intel-calendar-body', [table]);
  }, function () {
    _inFill('intel-calendar-body', [_inNote('Calendar load failed. Check connection and retry.')]);
  });
}

function _intelCap(name) {
  var s = _inText(name);
  return s.charAt(0).toUpperCase() + s.slice(1);
}

function _intelLoadProviderAlerts() {
  return _inGetJson('/api/intelligence/provider-alerts').then(function (d) {
    if (!d || d.ok !== true || !Array.isArray(d.alerts)) return;
    if (!d.alerts.length) {
      _inFill('intel-provider-alerts-body', [_inNote('No provider comparisons available. Enable at least two providers in Settings to see insights.')]);
      return;
    }
    var blocks = d.alerts.map(function (a) {
      a = a || {};
      var type = INTEL_ALERT_TYPES[a.alert_type];
      var block = _intelCard('in-palert' + (type ? ' ' + type[1] + '-edge' : ''), a.headline,
        type ? [type[0], type[1]] : [_inText(a.alert_type), '']);
      if (a.body) block.appendChild(_inEl('p', 'in-small', a.body));
      if (a.provider_recommended || a.provider_compared) {
        var cmp = _inEl('div', 'in-compare');
        [[a.provider_recommended, 'Recommended'], [a.provider_compared, 'Current / Compared']].forEach(function (p) {
          if (!p[0]) return;
          var side = _inEl('div', 'in-compare-side');
          side.appendChild(_inEl('strong', '', _intelCap(p[0])));
          side.appendChild(_inEl('div', 'in-muted in-small', p[1]));
          cmp.appendChild(side);
        });
        block.appendChild(cmp);
      }
      var saving = _inNum(a.savings_estimate);
      if (saving !== null) block.appendChild(_inEl('div', 'in-lime in-small', 'Save $' + saving.toFixed(2) + '/order'));
      if (a.action) block.appendChild(_inEl('span', 'btn btn-ghost btn-xs in-inert', a.action));
      return block;
    });
    // Every comparison is there; past the first few they fold away so the page stays short.
    var nodes = blocks.slice(0, INTEL_ALERTS_OPEN);
    // The figures come from a dated reference table, not from the providers today.
    var ref = d.reference && typeof d.reference === 'object' ? d.reference : null;
    if (ref && ref.live !== true) {
      nodes.unshift(_inEl('p', 'in-muted in-small', 'Reference prices' +
        (ref.as_of ? ' as of ' + _inText(ref.as_of) : '') + ' - not live prices. Check current prices with each provider.'));
    }
    if (blocks.length > INTEL_ALERTS_OPEN) {
      var more = _inEl('details', 'in-more');
      more.appendChild(_inEl('summary', 'in-link in-small', 'Show ' + (blocks.length - INTEL_ALERTS_OPEN) + ' more comparisons'));
      blocks.slice(INTEL_ALERTS_OPEN).forEach(function (b) { more.appendChild(b); });
      nodes.push(more);
    }
    _inFill('intel-provider-alerts-body', nodes);
  }, function () { /* the card keeps its loading text */ });
}

function _intelLoadBestsellers() {
  return _inGetJson('/api/intelligence/bestsellers').then(function (d) {
    var list = d && d.ok === true && Array.isArray(d.bestsellers) ? d.bestsellers : [];
    if (!list.length) {
      // "Connect" only when no store is connected; a connected store is unread or empty.
      var empty = 'No products in the analytics cache yet. Connect a Shopify storefront in Settings, then click Refresh on this page once orders sync.';
      if (d && d.ok === true && d.shopify_connected === true) {
        empty = d.store_read === true
          ? 'Your Shopify store is connected and has no products yet. Bestsellers appear once products are published and sell.'
          : 'Your Shopify store is connected, but its products have not been read yet (or the last read failed). Open Analytics and click Refresh to read them.';
      } else if (!d || d.ok !== true) {
        empty = 'Could not load bestsellers. Check connection and click Refresh.';
      }
      _inFill('intel-bestsellers-body', [_inNote(empty)]);
      return;
    }
    var nodes = [_inEl('p', 'in-muted in-small', d.data_source === 'sales'
      ? 'Ranked by revenue from your last 90 days of orders.'
      : 'Showing your catalog (no order history yet, so no revenue ranking).')];
    list.forEach(function (b) {
      b = b || {};
      var item = _intelCard('in-best', b.title, b.product_type ? [_inText(b.product_type), ''] : null);
      var tags = _inList(b.tags).slice(0, 6).map(_inText);
      if (tags.length) item.appendChild(_intelTags(tags));
      var units = _inNum(b.units) || 0;
      var revenue = _inNum(b.revenue) || 0;
      if (units > 0 || revenue > 0) item.appendChild(_inEl('div', 'in-muted in-small', units + ' sold · $' + revenue.toFixed(2) + ' revenue'));
      nodes.push(item);
    });
    _inFill('intel-bestsellers-body', nodes);
  }, function () {
    _inFill('intel-bestsellers-body', [_inNote('Could not load bestsellers. Check connection and click Refresh.')]);
  });
}

function _intelLoadCommunity() {
  return _inGetJson('/api/intelligence/community').then(function (d) {
    if (!d || d.ok !== true) {
      // A failed ask is not "no trends": say that it failed, and why.
      _inFill('intel-community-body', [_inNote('Could not load community trends' + (d && d.error ? ': ' + d.error : '') + '. Click Refresh to try again.')]);
      return;
    }
    if (d.configured === false) {
      _inFill('intel-community-body', [_inNote('No community service is set up (TOVRANE_COMMUNITY_URL), so there are no cross-user trends to show.')]);
      return;
    }
    var trends = _inList(d.trends);
    if (!trends.length) {
      _inFill('intel-community-body', [_inNote('No cross-user trends yet. As more Tovrane users vote on briefs, this card will surface what the community is avoiding so the engine can route around it.')]);
      return;
    }
    var shown = trends.filter(function (t) { return t && (_inNum(t.net) || 0) > 0; }).slice(0, 8);
    if (!shown.length) {
      _inFill('intel-community-body', [_inNote('No down-voted shapes in the last 30 days. The community is finding briefs useful.')]);
      return;
    }
    var nodes = [];
    var at = _inDate(d.fetched_at);
    if (at) nodes.push(_inEl('p', 'in-muted in-small', 'Last refreshed ' + at.toLocaleString() + '. The Morning Brief refreshes this hourly.'));
    shown.forEach(function (t) {
      var downs = _inNum(t.downs) || 0;
      var users = _inNum(t.users) || 0;
      var item = _inEl('div', 'in-community');
      item.appendChild(_inEl('strong', '', t.shape));
      item.appendChild(_inEl('div', 'in-muted in-small', downs + (downs === 1 ? ' down-vote' : ' down-votes') + ' from ' +
        users + (users === 1 ? ' user' : ' users')));
      nodes.push(item);
    });
    _inFill('intel-community-body', nodes);
  }, function () {
    _inFill('intel-community-body', [_inNote('Could not load community trends. Check connection and click Refresh.')]);
  });
}

// The page may be the one the panel opened on.
document.addEventListener('DOMContentLoaded', function () {
  var page = _inById('page-intelligence');
  if (page && page.classList.contains('active')) intelPageLoad();
});
