/* Dashboard cards fed by other services: the life coach widget (first coach warning) and the
   morning briefing. Every text from a reply is escaped before it is drawn. */
var _coachWidgetCollapsed = false;
var _coachWidgetWarnings = [];
var _briefRefreshBusy = false;

/* ---- life coach widget ---- */

function paintCoachWidget(warnings) {
  var card = document.getElementById('coach-widget-card');
  if (!card) return;
  _coachWidgetWarnings = Array.isArray(warnings) ? warnings : [];
  if (!_coachWidgetWarnings.length) { _hide(card); return; }
  _show(card);
  var body = document.getElementById('coach-widget-body');
  var toggle = document.getElementById('coach-widget-toggle');
  if (toggle) toggle.textContent = _coachWidgetCollapsed ? '▼ Expand' : '▲ Collapse';
  if (!body) return;
  body.classList.toggle('is-hidden', _coachWidgetCollapsed);
  if (_coachWidgetCollapsed) return;
  var w = _coachWidgetWarnings[0];
  var sev = w.severity === 'critical' ? 'Critical' : (w.severity === 'warning' ? 'Warning' : 'Nudge');
  var html = '<div class="coach-warning-label">' + escHtml(sev) + '</div>' +
    '<div class="coach-warning-headline text-white text-bold">' + escHtml(w.headline) + '</div>' +
    '<div class="coach-warning-body hint-sm">' + escHtml(w.body) + '</div>' +
    '<div class="flex-row mt-8">' +
    '<button type="button" class="btn btn-ghost btn-xs" data-action="_coachWidgetAction" data-args="this" data-target="' +
    escHtml(w.action_target) + '">' + escHtml(w.action_label) + '</button>';
  if (w.dismissable === true) {
    html += '<button type="button" class="btn btn-ghost btn-xs" data-action="_coachWidgetDismiss" data-args="this" data-rule="' +
      escHtml(w.rule_id) + '">Got it, thanks</button>';
  }
  html += '</div>';
  var more = _coachWidgetWarnings.length - 1;
  if (more > 0) {
    html += '<div class="flex-row mt-8"><span class="hint-sm" id="coach-widget-more">+' + more + ' more</span>' +
      '<button type="button" class="btn btn-ghost btn-xs" data-action="toggleCoachPanel">View all</button></div>';
  }
  body.innerHTML = html;
}

function toggleCoachWidget() {
  _coachWidgetCollapsed = !_coachWidgetCollapsed;
  paintCoachWidget(_coachWidgetWarnings);
}

function _coachWidgetAction(btn) { _callIfDefined('coachGoAction', btn.getAttribute('data-target') || ''); }
function _coachWidgetDismiss(btn) { _callIfDefined('dismissCoachWarning', btn.getAttribute('data-rule') || '', false); }

/* ---- morning briefing ---- */

function _briefSlug(text) {
  return String(text || '').toLowerCase().replace(/[^a-z0-9]+/g, '-').slice(0, 60);
}

function _briefPct(confidence, sources) {
  var c = Number(confidence);
  if (!isFinite(c)) c = 0;
  c = Math.min(1, Math.max(0, c));
  return Math.round(Math.min(c, 1 - 1 / (sources + 1)) * 100);
}

function _briefDeadline(text) {
  var d = String(text || '').trim();
  if (!d) return '';
  if (/^(by|at|within|before|today|tomorrow|now)\b/i.test(d) || /^in\s+\d/i.test(d)) return d;
  return 'By ' + d;
}

function _briefFeedbackButtons(id) {
  return '<button type="button" class="btn btn-ghost btn-xs" title="Useful" data-action="_briefFeedback" data-args="this" data-fid="' +
    escHtml(id) + '" data-vote="up">👍</button>' +
    '<button type="button" class="btn btn-ghost btn-xs" title="Not useful" data-action="_briefFeedback" data-args="this" data-fid="' +
    escHtml(id) + '" data-vote="down">👎</button>';
}

function _briefFeedback(btn) {
  _callIfDefined('intelFeedback', btn.getAttribute('data-fid') || '', btn.getAttribute('data-vote') || '');
}

function _briefMoney(v) { return (Number(v) || 0).toFixed(2); }

function _briefDraw(b) {
  b = b || {};
  var out = [];
  var weather = b.business_weather || {};
  out.push('<div class="brief-weather"><span class="badge">' + escHtml(weather.icon) + ' ' + escHtml(weather.label) + '</span></div>');
  if (weather.headline) out.push('<p class="brief-headline">' + escHtml(weather.headline) + '</p>');
  var factors = Array.isArray(weather.contributing_factors) ? weather.contributing_factors.slice() : [];
  if (weather.headline && factors.length && String(weather.headline).indexOf(String(factors[0])) === 0) factors.shift();
  factors.slice(0, 2).forEach(function (f) { out.push('<div class="hint-sm">' + escHtml(f) + '</div>'); });
  out.push('<hr>');

  var o = b.todays_opportunity || {};
  out.push('<h4>Today\'s Opportunity</h4>');
  out.push('<div class="text-bold">' + escHtml(o.subject || 'No clear signal yet') + '</div>');
  if (o.style_note) out.push('<div class="hint-sm">' + escHtml(o.style_note) + '</div>');
  var where = [];
  if (o.market) where.push(o.market + ' market');
  if (o.timing) where.push(o.timing);
  if (where.length) out.push('<div class="hint-sm">' + escHtml(where.join(' · ')) + '</div>');
  if (o.recommended_product) {
    out.push('<div>Product: <b>' + escHtml(String(o.recommended_product).replace(/_/g, ' ')) + '</b>' +
      (o.product_reasoning ? ' · ' + escHtml(o.product_reasoning) : '') + '</div>');
  }
  if (o.recommended_provider) {
    out.push('<div>' + escHtml(o.recommended_provider) + (o.provider_reasoning ? ': ' + escHtml(o.provider_reasoning) : '') + '</div>');
  } else if (o.provider_reasoning) {
    out.push('<div class="hint-sm">' + escHtml(o.provider_reasoning) + '</div>');
  }
  if (o.catalog_match) out.push('<div class="hint-sm">' + escHtml(o.catalog_match) + '</div>');
  var n = Number(o.source_count) || 0;
  if (n > 0) {
    var srcs = Array.isArray(o.signal_sources) ? o.signal_sources.slice(0, 3) : [];
    out.push('<div class="hint-sm brief-confidence">' + escHtml('Confidence ' + _briefPct(o.confidence, n) + '%, ' + n +
      (n === 1 ? ' source' : ' sources') + (srcs.length ? ': ' + srcs.join(', ') : '')) + '</div>');
  }
  out.push('<div class="flex-row">' + _briefFeedbackButtons('brief:opp:' + _briefSlug(o.subject)) + '</div>');

  var more = Array.isArray(b.more_opportunities) ? b.more_opportunities : [];
  if (more.length) {
    out.push('<h4>Also today</h4>');
    more.forEach(function (m) {
      var parts = [];
      if (m.market) parts.push(m.market + ' market');
      var c = Number(m.source_count) || 0;
      if (m.source_count !== undefined && m.source_count !== null) parts.push(c + (c === 1 ? ' source' : ' sources'));
      var s = Array.isArray(m.signal_sources) ? m.signal_sources.slice(0, 2) : [];
      if (s.length) parts.push(s.join(', '));
      out.push('<div><b>' + escHtml(m.subject) + '</b>' + (parts.length ? ' · ' + escHtml(parts.join(' · ')) : '') + '</div>');
    });
  }
  out.push('<hr>');

  var mc = b.margin_check || {};
  var atRisk = Array.isArray(mc.at_risk_products) ? mc.at_risk_products : [];
  var healthy = Array.isArray(mc.healthy_products) ? mc.healthy_products : [];
  out.push('<h4>Margin Check</h4>');
  if (!(Number(mc.average_margin_pct) > 0) && !atRisk.length && !healthy.length) {
    // "Connect" only when no store is connected: a connected store is unread, or had no orders.
    var store = _briefStore || {};
    var none = 'No order data yet. Connect a storefront in Settings to see margin trends.';
    if (store.shopify_connected === true) {
      none = store.store_read === true
        ? 'No order data yet: your Shopify store is connected, but no orders with a margin were found in it.'
        : 'No order data yet: your Shopify store is connected, but its orders have not been read yet (or the last read failed). Open Analytics and click Refresh.';
    }
    out.push('<div class="hint-sm">' + escHtml(none) + '</div>');
  } else {
    var dir = mc.trending_direction || 'stable';
    var cls = (dir === 'improving' || dir === 'declining') ? dir : 'stable';
    out.push('<div class="' + cls + '">' + escHtml('Portfolio average: ' + (Number(mc.average_margin_pct) || 0).toFixed(0) + '% ($' +
      _briefMoney(mc.average_margin_usd) + '/order), ' + dir) + '</div>');
    if (mc.last_shipping_change) out.push('<div class="hint-sm">' + escHtml(mc.last_shipping_change) + '</div>');
    atRisk.forEach(function (p) {
      out.push('<div class="brief-risk">' + escHtml(p.product_type + ': $' + _briefMoney(p.current_margin_usd) +
        ' margin (floor $' + _briefMoney(p.floor_usd) + ')') +
        '<div class="hint-sm">' + escHtml(p.suggested_action || p.cause) + '</div></div>');
    });
    if (!atRisk.length && healthy.length) out.push('<div class="hint-sm">' + escHtml('Healthy: ' + healthy.slice(0, 3).join(', ')) + '</div>');
  }
  out.push('<hr>');

  var items = Array.isArray(b.action_items) ? b.action_items : [];
  if (items.length) {
    out.push('<h4>Action Items</h4>');
    items.forEach(function (a) {
      var deadline = _briefDeadline(a.deadline);
      out.push('<div class="brief-action"><b>' + escHtml(a.priority) + '.</b> ' + escHtml(a.action) +
        '<div class="hint-sm">' + escHtml(a.reason) + '</div>' +
        (deadline ? '<div class="hint-sm brief-deadline">' + escHtml(deadline) + '</div>' : '') +
        '<div class="flex-row">' + _briefFeedbackButtons('brief:action:' + _briefSlug(a.category || 'misc') + ':' + _briefSlug(a.action)) +
        '</div></div>');
    });
    out.push('<hr>');
  }

  var avoid = b.avoid_list || {};
  var lines = [];
  (avoid.oversaturated_niches || []).forEach(function (x) { if (x) lines.push(x + ' is oversaturated'); });
  (avoid.declining_products || []).forEach(function (x) { if (x) lines.push('Archive: ' + x + ' (no sales in 30d)'); });
  (avoid.expiring_trends || []).forEach(function (x) { if (x) lines.push(x + ' is past peak'); });
  (avoid.risky_markets || []).forEach(function (x) { if (x) lines.push(x); });
  if (lines.length) {
    out.push('<h4>Avoid</h4>');
    lines.forEach(function (l) { out.push('<div class="hint-sm">' + escHtml(l) + '</div>'); });
  }

  if (b.generated_at) {
    var t = new Date(b.generated_at);
    var when = isNaN(t.getTime()) ? String(b.generated_at) :
      t.toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
    out.push('<div class="hint-sm">' + escHtml('Generated ' + when) + '</div>');
  }
  return out.join('');
}

// While the brief is being built the routes answer 503 with retry_after_seconds: the card
// loads it again after that wait (a few times at most). A refresh's status line stays until a
// load finds the brief, whichever retry that is (a later retry may itself have met a 503).
var _briefRetryTimer = null;
var _briefRetries = 0;
var _BRIEF_MAX_RETRIES = 10;
var _briefStatusAwaitsBrief = false;
function _briefRetryLater(d, fromRefresh) {
  if (fromRefresh) _briefStatusAwaitsBrief = true;
  var secs = d ? Number(d.retry_after_seconds) : 0;
  if (!(secs > 0) || _briefRetries >= _BRIEF_MAX_RETRIES) return;
  _briefRetries += 1;
  stopPageTimer(_briefRetryTimer);
  _briefRetryTimer = pageTimeout(function () {
    _briefRetryTimer = null;
    loadMorningBrief();
  }, secs * 1000, null, 'dashboard');
}

// Back on the dashboard: a retry that leaving the page cancelled runs now.
function _briefPageShown() {
  if (!pageTimerCancelled(_briefRetryTimer)) return;
  _briefRetryTimer = null;
  loadMorningBrief();
}

// The store behind the brief's figures, from its last reply.
var _briefStore = null;

function loadMorningBrief() {
  var body = document.getElementById('brief-body');
  if (!body) return Promise.resolve(false);
  body.textContent = 'Loading briefing…';
  return fetch('/api/morning-brief').then(function (r) { return r.json(); }).then(function (d) {
    if (!d || d.ok !== true) {
      body.textContent = replyError(d, 'Brief unavailable');
      _briefRetryLater(d, false);
      return false;
    }
    _briefRetries = 0;
    _briefStore = d.store && typeof d.store === 'object' ? d.store : null;
    body.innerHTML = _briefDraw(d.brief);
    if (_briefStatusAwaitsBrief) {
      _briefStatusAwaitsBrief = false;
      var status = document.getElementById('brief-status');
      if (status) status.textContent = '';
    }
    return true;
  }).catch(function (e) {
    body.textContent = 'Could not load brief: ' + ((e && e.message) || e);
    return false;
  });
}

function refreshMorningBrief() {
  if (_briefRefreshBusy) return;
  _briefRefreshBusy = true;
  var btn = document.getElementById('brief-refresh');
  var status = document.getElementById('brief-status');
  if (btn) btn.disabled = true;
  if (status) status.textContent = 'Refreshing…';
  fetch('/api/morning-brief/refresh', { method: 'POST' }).then(function (r) { return r.json(); }).then(function (d) {
    if (d && d.ok === true) {
      if (status) status.textContent = '';
      loadMorningBrief();
    } else {
      if (status) status.textContent = replyError(d, 'Refresh failed');
      _briefRetryLater(d, true);
    }
  }).catch(function (e) {
    if (status) status.textContent = 'Request failed: ' + ((e && e.message) || e);
  }).then(function () {
    _briefRefreshBusy = false;
    if (btn) btn.disabled = false;
  });
}
