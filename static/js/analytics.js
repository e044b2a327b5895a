/* Analytics page: store health, sales, product performance, recommendations and trend
   alignment from /api/analytics/store-data. Every text from the store goes in as text. */
var _analyticsData = null;
var _analyticsPeriod = 'today';
var _analyticsAllDead = [];
var _analyticsNoDeadNote = '';
var _analyticsPollTimer = null;
var _analyticsWaiters = [];

var ANALYTICS_SUBSCORES = [
  ['catalog_completeness', 'Catalog completeness'],
  ['seo_coverage', 'SEO coverage'],
  ['collection_organization', 'Collection org.'],
  ['publishing_frequency', 'Publishing frequency'],
  ['product_diversity', 'Product diversity'],
  ['price_positioning', 'Price positioning']
];
var ANALYTICS_POLL_MS = 3000;

function _anEl(tag, cls, text) {
  var el = document.createElement(tag);
  if (cls) el.className = cls;
  if (text !== undefined && text !== null) el.textContent = String(text);
  return el;
}

function _anNum(v) {
  var n = Number(v);
  return v === null || v === undefined || v === '' || !isFinite(n) ? null : n;
}

function _anMoney(v) {
  var n = _anNum(v);
  if (n === null) return '--';
  var s = Math.abs(n).toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
  return (n < 0 ? '-$' : '$') + s;
}

function _anPct(part, whole) { return whole > 0 ? Math.round(part / whole * 100) : 0; }

function _anUnits(n) { n = _anNum(n) || 0; return n + (n === 1 ? ' unit' : ' units'); }

function _anFill(id, nodes) {
  var box = document.getElementById(id);
  if (!box) return null;
  box.textContent = '';
  (nodes || []).forEach(function (n) { if (n) box.appendChild(n); });
  return box;
}

function _anSection(title, tag, tagKind) {
  var head = _anEl('div', 'an-section-head');
  head.appendChild(_anEl('h4', 'an-section-title', title));
  if (tag) head.appendChild(_anEl('span', 'an-tag an-' + tagKind, tag));
  return head;
}

/* ---- Loading ----------------------------------------------------------- */

function _analyticsFetch() {
  return fetch('/api/analytics/store-data').then(function (r) { return r.json(); });
}

function analyticsPageLoad() {
  return _analyticsFetch().then(function (d) {
    if (!d || d.ok !== true) {
      if (d && d.error === 'no_shopify') {
        _show(document.getElementById('analytics-no-shopify'));
      } else {
        var reason = (d && d.error) || 'Failed to load analytics';
        toast(reason, 'err');
        // Nothing saved to show: the cards say so instead of waiting on their placeholders.
        if (!_analyticsData) _analyticsShowUnavailable();
        _analyticsShowError(reason);
      }
      return;
    }
    _hide(document.getElementById('analytics-no-shopify'));
    if (d.pending) {
      // The first refresh of this store is still running: wait for it to end, then load.
      _analyticsWaitForJob(d.job, _analyticsReloadWhenDone);
      return;
    }
    _analyticsRender(d.data || {});
    if (d.refresh_error) _analyticsShowError(d.refresh_error);
    else _analyticsShowError(null);
    // A stale copy while a refresh runs: show the new data once that refresh has ended.
    if (d.refreshing) _analyticsWaitForJob(d.job, _analyticsReloadWhenDone);
  }).catch(function () { /* nothing changes on a failed request */ });
}

// Reads the refresh job's status every 3 s until the job `job` (or a later one) has ended,
// then calls `done` with that status; a read that did not arrive is tried again, a refusal
// ends every wait with `_analyticsRefusal(reason)`. Every waiter shares one poll.
// The poll ends when the artist leaves the page: each waiter gets `done(null)` then, and the
// store is not read again for it.
function _analyticsWaitForJob(job, done) {
  _analyticsWaiters.push({ job: typeof job === 'number' ? job : 0, done: done });
  if (!_analyticsPollTimer) _analyticsPollTimer = setTimeout(_analyticsPollTick, ANALYTICS_POLL_MS);
}

// The status a refused poll ends the waits with: a failed job, for the waiters that show one.
function _analyticsRefusal(reason) {
  return { refused: true, succeeded: false, error: 'status unavailable (' + reason + ')' };
}

function _analyticsEndWaits(pick, st) {
  var ending = _analyticsWaiters.filter(pick);
  _analyticsWaiters = _analyticsWaiters.filter(function (w) { return ending.indexOf(w) < 0; });
  ending.forEach(function (w) { w.done(st); });
}

function _analyticsPollTick() {
  _analyticsPollTimer = null;
  var left = function () {
    if (_analyticsPageShown()) return false;
    _analyticsEndWaits(function () { return true; }, null);
    return true;
  };
  if (left() || !_analyticsWaiters.length) return;
  fetch('/api/analytics/refresh/status').then(function (r) {
    return r.json().then(function (st) {
      if (st && st.ok === true) return st;
      // A refusal (the session ended, the store is gone) is no answer to wait out.
      return _analyticsRefusal((st && (st.error || st.message)) || ('HTTP ' + r.status));
    }, function () { return r.ok ? null : _analyticsRefusal('HTTP ' + r.status); });
  }, function () { return null; }).then(function (st) {
    if (left()) return;
    if (st && st.refused) {
      _analyticsEndWaits(function () { return true; }, st);
      return;
    }
    if (st) {
      _analyticsEndWaits(function (w) {
        return !st.known || (!st.running && (Number(st.job) || 0) >= w.job);
      }, st);
    }
    if (_analyticsWaiters.length && !_analyticsPollTimer) {
      _analyticsPollTimer = setTimeout(_analyticsPollTick, ANALYTICS_POLL_MS);
    }
  });
}

// A waiter of the page's own load: the data again once the job ended, or the refusal shown.
function _analyticsReloadWhenDone(st) {
  if (!st) return;
  if (st.refused) _analyticsShowError(st.error);
  else analyticsPageLoad();
}

function _analyticsPageShown() {
  var page = document.getElementById('page-analytics');
  return !!(page && page.classList.contains('active'));
}

// A failed refresh, beside whatever data is shown: its reason and a Retry button, which asks
// for a new refresh. `null` removes it.
function _analyticsShowError(reason) {
  var box = document.getElementById('analytics-refresh-error');
  if (!reason) { if (box) box.remove(); return; }
  if (!box) {
    var card = document.getElementById('analytics-health-card');
    var body = document.getElementById('analytics-health-body');
    if (!card || !body) return;
    box = _anEl('div', 'an-error');
    box.id = 'analytics-refresh-error';
    box.setAttribute('role', 'alert');
    card.insertBefore(box, body);
  }
  box.textContent = '';
  box.appendChild(_anEl('span', 'an-error-text', 'Refresh failed: ' + reason));
  var retry = _anEl('button', 'btn btn-ghost btn-xs', 'Retry');
  retry.type = 'button';
  retry.id = 'analytics-retry-btn';
  retry.setAttribute('data-action', 'analyticsRefresh');
  box.appendChild(retry);
}

function _analyticsShowUnavailable() {
  ['analytics-health-body', 'analytics-sales-body', 'analytics-products-body'].forEach(function (id) {
    _anFill(id, [_anEl('p', 'why-note', 'Store data unavailable.')]);
  });
}

// An address that opens the page directly (/?page=analytics) loads its data too.
(function () {
  var start = function () { if (_analyticsPageShown() && !_analyticsData) analyticsPageLoad(); };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();

function _analyticsRender(data) {
  _analyticsData = data;
  _analyticsRenderHealth(data);
  _analyticsRenderSales(data);
  _analyticsRenderProducts(data);
  _analyticsRenderRecs(data);
  _analyticsRenderBridge(data);
  _analyticsRenderAge(data);
}

function _analyticsRenderAge(data) {
  var line = document.getElementById('analytics-health-last-updated');
  if (!line || !data || !data.cached_at) return;
  var minutes;
  if (typeof data.cached_age_seconds === 'number') {
    // The server's own count: right whatever zone the server and this browser are in.
    minutes = Math.round(data.cached_age_seconds / 60);
  } else {
    var m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})/.exec(String(data.cached_at));
    if (!m) return;
    var at = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]);  // a local time
    minutes = Math.round((Date.now() - at.getTime()) / 60000);
  }
  line.textContent = minutes < 2 ? 'Just updated' : 'Last updated ' + minutes + ' minutes ago';
}

/* ---- Refresh ----------------------------------------------------------- */

function analyticsRefresh() {
  var btn = document.getElementById('analytics-refresh-btn');
  var retry = document.getElementById('analytics-retry-btn');
  function restore() { if (btn) { btn.disabled = false; btn.textContent = 'Refresh'; } }
  if (btn) { btn.disabled = true; btn.textContent = 'Refreshing...'; }
  if (retry) retry.disabled = true;
  fetch('/api/analytics/refresh', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: '{}'
  }).then(function (r) { return r.json(); }).then(function (d) {
    if (!d || d.ok !== true) {
      restore();
      if (retry) retry.disabled = false;
      toast(replyError(d, 'Refresh failed'), 'err');
      return;
    }
    // The page waits for this refresh job to end; the data shown stays until then.
    _analyticsWaitForJob(d.job, function (st) {
      // Left the page: the button is given back, and nothing more is read for it.
      if (!st) { restore(); return; }
      if (st.succeeded === false) {
        restore();
        _analyticsShowError(st.error || 'Refresh failed');
        return;
      }
      var p = analyticsPageLoad();
      if (p && p.then) p.then(restore, restore); else restore();
    });
  }).catch(function () { restore(); if (retry) retry.disabled = false; });
}

/* ---- Health ------------------------------------------------------------ */

function _anLevel(v, good, fair) { return v >= good ? 'ok' : v >= fair ? 'warn' : 'bad'; }

function _analyticsRenderHealth(data) {
  var h = data && data.health_scores;
  if (!h || typeof h !== 'object') return;
  var overall = _anNum(h.overall) || 0;
  // An empty store has no scores to judge: zeros would read as six failures.
  var empty = h.band === 'No Data' || h.product_count === 0;
  var top = _anEl('div', 'an-health-top');
  top.appendChild(empty ? _anEl('div', 'an-score an-muted', '--')
    : _anEl('div', 'an-score an-' + _anLevel(overall, 85, 65), overall));
  var words = _anEl('div', 'an-health-words');
  words.appendChild(_anEl('div', 'an-band', h.band || 'No Data'));
  if (h.narrative) words.appendChild(_anEl('p', 'why-note', h.narrative));
  top.appendChild(words);
  if (empty) {
    _anFill('analytics-health-body', [top, _anEl('p', 'why-note', 'No sales data yet.')]);
    return;
  }
  // The route puts the six scores under `sub_scores`.
  var subs = h.sub_scores && typeof h.sub_scores === 'object' ? h.sub_scores : {};
  var rows = ANALYTICS_SUBSCORES.map(function (pair) {
    var v = _anNum(subs[pair[0]]) || 0;
    var level = _anLevel(v, 65, 40);
    var row = _anEl('div', 'an-sub-row');
    row.setAttribute('data-sub', pair[0]);
    row.appendChild(_anEl('span', 'an-sub-label', pair[1]));
    var track = _anEl('span', 'an-bar-track');
    var bar = _anEl('span', 'an-bar an-' + level);
    bar.style.width = Math.max(0, Math.min(100, v)) + '%';
    track.appendChild(bar);
    row.appendChild(track);
    row.appendChild(_anEl('span', 'an-sub-value', v + '%'));
    row.appendChild(_anEl('span', 'an-mark an-' + level, level === 'ok' ? '✓' : level === 'warn' ? '~' : '✗'));
    return row;
  });
  _anFill('analytics-health-body', [top].concat(rows));
}

/* ---- Sales ------------------------------------------------------------- */

function analyticsSwitchPeriod(tab, period) {
  _analyticsPeriod = String(period || 'today');
  var tabs = document.querySelectorAll('#analytics-period-tabs .an-tab');
  Array.prototype.forEach.call(tabs, function (t) {
    var on = t.getAttribute('data-period') === _analyticsPeriod;
    t.classList.toggle('active', on);
    t.setAttribute('aria-selected', on ? 'true' : 'false');
  });
  if (_analyticsData) _analyticsRenderSales(_analyticsData);
}

function _anFigure(label, value, id) {
  var box = _anEl('div', 'an-figure');
  var v = _anEl('div', 'an-figure-value', value);
  if (id) v.id = id;
  box.appendChild(v);
  box.appendChild(_anEl('div', 'an-figure-label', label));
  return box;
}

function _analyticsRenderSales(data) {
  var s = data && data.sales_summary;
  if (!s || typeof s !== 'object') return;
  var key = { today: 'revenue_today', week: 'revenue_week', month: 'revenue_month', '90d': 'revenue_90d' }[_analyticsPeriod];
  var revenue = _anNum(s[key]) === null ? s.revenue_90d : s[key];
  var nodes = [];
  var figs = _anEl('div', 'an-figures');
  figs.appendChild(_anFigure('Revenue', _anMoney(revenue), 'analytics-revenue'));
  figs.appendChild(_anFigure('Avg. Order', _anMoney(s.avg_order_value)));
  figs.appendChild(_anFigure('Orders (90d)', _anNum(s.order_count) || 0));
  nodes.push(figs);

  var weeks = Array.isArray(s.orders_by_week) ? s.orders_by_week : [];
  if (weeks.length >= 2 && window.TovraneCharts) {
    var chart = window.TovraneCharts.sparkline(weeks.map(function (w) { return _anNum(w && w.revenue) || 0; }),
      { label: 'Weekly revenue', cssHeight: 48 });
    if (chart) {
      var wrap = _anEl('div', 'an-sparkline');
      wrap.id = 'analytics-sparkline';
      wrap.appendChild(chart);
      nodes.push(wrap);
    }
  }

  nodes.push(_anSection('Top Products'));
  var top = Array.isArray(s.top_products) ? s.top_products.slice(0, 5) : [];
  if (!top.length) {
    nodes.push(_anEl('p', 'why-note', 'No sales data yet.'));
  } else {
    var list = _anEl('ol', 'an-list');
    top.forEach(function (p, i) {
      var li = _anEl('li', 'an-row');
      li.appendChild(_anEl('span', 'an-rank', (i + 1) + '.'));
      li.appendChild(_anEl('span', 'an-title', (p && p.title) || 'Unknown'));
      li.appendChild(_anEl('span', 'an-money', _anMoney(p && p.revenue)));
      li.appendChild(_anEl('span', 'an-muted', _anUnits(p && p.units)));
      list.appendChild(li);
    });
    nodes.push(list);
  }

  nodes.push(_anSection('By Type'));
  var types = s.by_product_type && typeof s.by_product_type === 'object' ? s.by_product_type : {};
  var rows = Object.keys(types).map(function (k) {
    return { type: k, revenue: _anNum(types[k] && types[k].revenue) || 0, units: _anNum(types[k] && types[k].units) || 0 };
  });
  if (!rows.length) {
    nodes.push(_anEl('p', 'why-note', 'Type breakdown available after first sales.'));
  } else {
    var total = 0;
    rows.forEach(function (r) { total += r.revenue; });
    rows.sort(function (a, b) { return b.revenue - a.revenue; });
    rows = rows.slice(0, 6);
    if (window.TovraneCharts) {
      var bar = window.TovraneCharts.shareBar(rows.map(function (r) {
        return { label: r.type + ' ' + _anPct(r.revenue, total) + '%', value: r.revenue };
      }), { label: 'Revenue by type' });
      if (bar) {
        var bw = _anEl('div', 'an-sharebar');
        bw.id = 'analytics-type-shares';
        bw.appendChild(bar);
        nodes.push(bw);
      }
    }
    var table = _anEl('table', 'an-table');
    var head = _anEl('tr');
    ['Type', 'Revenue', 'Units', '% Total'].forEach(function (t) { head.appendChild(_anEl('th', '', t)); });
    table.appendChild(head);
    rows.forEach(function (r) {
      var tr = _anEl('tr');
      tr.appendChild(_anEl('td', '', r.type));
      tr.appendChild(_anEl('td', '', _anMoney(r.revenue)));
      tr.appendChild(_anEl('td', '', r.units));
      tr.appendChild(_anEl('td', '', _anPct(r.revenue, total) + '%'));
      table.appendChild(tr);
    });
    nodes.push(table);
  }

  var countries = s.by_country && typeof s.by_country === 'object' ? s.by_country : {};
  var codes = Object.keys(countries);
  if (codes.length) {
    var all = 0;
    codes.forEach(function (c) { all += _anNum(countries[c]) || 0; });
    codes.sort(function (a, b) { return (_anNum(countries[b]) || 0) - (_anNum(countries[a]) || 0); });
    nodes.push(_anSection('Top Countries'));
    var cl = _anEl('div', 'an-countries');
    codes.slice(0, 6).forEach(function (c) {
      cl.appendChild(_anEl('span', 'an-country', c + ' ' + _anPct(_anNum(countries[c]) || 0, all) + '%'));
    });
    nodes.push(cl);
  }
  _anFill('analytics-sales-body', nodes);
}

/* ---- Products ---------------------------------------------------------- */

function _anDeadRow(p) {
  var row = _anEl('div', 'an-row');
  row.appendChild(_anEl('span', 'an-title', (p && p.title) || 'Unknown'));
  row.appendChild(_anEl('span', 'an-muted', (_anNum(p && p._age_days) || 0) + ' days old · 0 sales'));
  return row;
}

function _analyticsRenderDead(list, all) {
  var box = document.getElementById('analytics-dead-list');
  if (!box) return;
  box.textContent = '';
  if (!list.length) {
    box.appendChild(_anEl('p', 'why-note', _analyticsNoDeadNote));
    return;
  }
  var shown = all ? list : list.slice(0, 5);
  shown.forEach(function (p) { box.appendChild(_anDeadRow(p)); });
  if (shown.length < list.length) {
    var more = _anEl('button', 'btn btn-ghost btn-xs an-more', (list.length - shown.length) + ' more →');
    more.type = 'button';
    more.id = 'analytics-dead-more';
    more.setAttribute('data-action', 'analyticsShowAllDead');
    box.appendChild(more);
  }
}

function analyticsShowAllDead() { _analyticsRenderDead(_analyticsAllDead, true); }

function _analyticsRenderProducts(data) {
  var products = Array.isArray(data && data.products) ? data.products : [];
  if (!products.length) {
    _anFill('analytics-products-body', [_anEl('p', 'why-note', 'No products found.')]);
    return;
  }
  var nodes = [_anSection('Stars (top 20%)', 'Stars', 'ok')];
  var selling = products.filter(function (p) { return (_anNum(p && p._sales && p._sales.revenue) || 0) > 0; });
  selling.sort(function (a, b) { return (_anNum(b._sales.revenue) || 0) - (_anNum(a._sales.revenue) || 0); });
  if (!selling.length) {
    nodes.push(_anEl('p', 'why-note', 'No sales yet to identify top performers.'));
  } else {
    var stars = selling.slice(0, Math.max(1, Math.ceil(selling.length * 0.2)));
    var sl = _anEl('div', 'an-stars');
    sl.id = 'analytics-stars';
    stars.forEach(function (p, i) {
      var row = _anEl('div', 'an-row');
      row.appendChild(_anEl('span', 'an-title', p.title || 'Unknown'));
      row.appendChild(_anEl('span', 'an-muted', _anMoney(p._sales.revenue) + ' · ' + _anUnits(p._sales.units)));
      if (i === 0) row.appendChild(_anEl('span', 'an-best', '★ Best seller'));
      sl.appendChild(row);
    });
    nodes.push(sl);
  }

  nodes.push(_anSection('Dead Weight (0 sales, 60+ days)', 'Dead Weight', 'bad'));
  _analyticsAllDead = products.filter(function (p) { return p && p._stale === true; });
  _analyticsAllDead.sort(function (a, b) { return (_anNum(b._age_days) || 0) - (_anNum(a._age_days) || 0); });
  // With nothing stale, the note says why: no sale at all yet, unsold products still under 60
  // days old, or every product sold.
  _analyticsNoDeadNote = !selling.length
    ? 'No sales yet - a product shows here after 60 days without a sale.'
    : selling.length < products.length
      ? 'No dead weight yet - the products without a sale are under 60 days old.'
      : 'No dead weight, everything has sold at least once.';
  var dead = _anEl('div', 'an-dead');
  dead.id = 'analytics-dead-list';
  nodes.push(dead);

  var signals = Array.isArray(data.price_signals) ? data.price_signals : [];
  if (signals.length) {
    nodes.push(_anSection('Price Signals', 'Price Signals', 'warn'));
    signals.forEach(function (sig) {
      var up = sig && sig.direction === 'up';
      var row = _anEl('div', 'an-row an-signal');
      row.appendChild(_anEl('span', up ? 'an-ok' : 'an-muted', up ? '↑' : '↓'));
      var delta = _anNum(sig && sig.price_delta) || 0;
      var sold = _anNum(sig && sig.velocity_change) || 0;
      row.appendChild(_anEl('span', 'an-title', ((sig && sig.title) || 'Unknown') + ': price ' + (up ? '+' : '') +
        _anMoney(delta) + ' → ' + sold + ' sold in 90 days'));
      nodes.push(row);
    });
  }
  _anFill('analytics-products-body', nodes);
  _analyticsRenderDead(_analyticsAllDead, false);
}

/* ---- Recommendations and trend alignment ------------------------------- */

function _analyticsRenderRecs(data) {
  var recs = Array.isArray(data && data.recommendations) ? data.recommendations : [];
  if (!recs.length) {
    _anFill('analytics-recs-body', [_anEl('p', 'why-note', 'No recommendations, your store looks good!')]);
    return;
  }
  var kinds = { high: 'bad', medium: 'warn', low: 'muted' };
  _anFill('analytics-recs-body', recs.map(function (r) {
    var kind = kinds[r && r.priority] || 'muted';
    var row = _anEl('div', 'an-rec');
    var head = _anEl('div', 'an-rec-head');
    head.appendChild(_anEl('span', 'an-dot an-' + kind));
    head.appendChild(_anEl('span', 'an-priority an-' + kind, (r && r.priority) || ''));
    head.appendChild(_anEl('span', 'an-title', (r && r.title) || ''));
    row.appendChild(head);
    row.appendChild(_anEl('p', 'why-note', (r && r.body) || ''));
    return row;
  }));
}

function _analyticsRenderBridge(data) {
  if (!document.getElementById('analytics-bridge-body')) return;
  var items = Array.isArray(data && data.intel_bridge) ? data.intel_bridge : [];
  if (!items.length) {
    _anFill('analytics-bridge-body', [_anEl('p', 'why-note',
      'Collect Intelligence signals first, click Refresh Signals on the Intelligence page.')]);
    return;
  }
  var tags = { trend_gap: ['GAP', 'warn'], trend_confirm: ['MATCH', 'ok'], color_marketing: ['COLOR', 'muted'],
    market_hot: ['HOT', 'bad'], market_cool: ['COOL', 'muted'] };
  _anFill('analytics-bridge-body', items.map(function (it) {
    var t = tags[it && it.type] || [String((it && it.type) || ''), 'plain'];
    var row = _anEl('div', 'an-row');
    row.appendChild(_anEl('span', 'an-tag an-' + t[1], t[0]));
    row.appendChild(_anEl('span', 'an-title', (it && it.message) || ''));
    return row;
  }));
}
