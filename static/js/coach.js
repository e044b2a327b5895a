/* Life Coach: sidebar badge and slide panel (present only when the coach is switched on). */
var _coachWarnings = null;

function _coachPaintBadge(count) {
  var badge = document.getElementById('coach-badge');
  if (!badge) return;
  if (count > 0) {
    badge.title = count + (count === 1 ? ' active warning' : ' active warnings');
    _show(badge);
  } else {
    _hide(badge);
  }
}

function _coachSeverity(sev) {
  if (sev === 'critical') return { cls: 'severity-critical', label: 'Critical' };
  if (sev === 'warning') return { cls: 'severity-warning', label: 'Warning' };
  return { cls: 'severity-nudge', label: 'Nudge' };
}

function _coachPaintPanel() {
  var body = document.getElementById('coach-panel-body');
  if (!body || !_coachWarnings) return;
  if (!_coachWarnings.length) {
    body.textContent = 'No active warnings. Store looks good.';
    return;
  }
  body.innerHTML = _coachWarnings.map(function (w) {
    var sev = _coachSeverity(w.severity);
    var html = '<div class="coach-warning-card ' + sev.cls + '">' +
      '<div class="coach-warning-label">' + escHtml(sev.label + ' · ' + (w.category || '')) + '</div>' +
      '<div class="coach-warning-headline text-white text-bold">' + escHtml(w.headline) + '</div>' +
      '<div class="coach-warning-body hint-sm">' + escHtml(w.body) + '</div>' +
      '<div class="flex-row mt-8">' +
      '<button type="button" class="btn btn-ghost btn-xs" data-action="_coachAction" data-args="this" data-target="' +
      escHtml(w.action_target) + '">' + escHtml(w.action_label) + '</button>';
    if (w.dismissable === true) {
      html += '<button type="button" class="btn btn-ghost btn-xs" data-action="_coachDismiss" data-args="this,false" data-rule="' +
        escHtml(w.rule_id) + '">Got it, thanks</button>' +
        '<button type="button" class="btn btn-ghost btn-xs" data-action="_coachDismiss" data-args="this,true" data-rule="' +
        escHtml(w.rule_id) + '">Don’t remind me again</button>';
    }
    return html + '</div></div>';
  }).join('');
}

function loadCoachState() {
  return fetch('/api/coach/state').then(function (r) { return r.json(); }).then(function (d) {
    if (d && d.ok) _coachPaintBadge(Number(d.active_count) || 0);
    else _coachPaintBadge(0);
  }).catch(function () { /* unchanged */ });
}

function loadCoachWarnings() {
  return fetch('/api/coach/warnings').then(function (r) { return r.json(); }).then(function (d) {
    if (!d || !d.ok) return;
    _coachWarnings = Array.isArray(d.warnings) ? d.warnings : [];
    _coachPaintBadge(_coachWarnings.length);
    _coachPaintPanel();
    _callIfDefined('paintCoachWidget', _coachWarnings);
  }).catch(function () { /* unchanged */ });
}

function toggleCoachPanel() {
  var panel = document.getElementById('coach-panel');
  if (panel) panel.classList.toggle('open');
}

function coachGoAction(target) {
  // The health breakdown lives on the Analytics page; without that page, Insights.
  var analyticsPage = document.getElementById('page-analytics') && typeof window.analyticsPageLoad === 'function';
  var pages = { dashboard: 'dashboard', products: 'products', analytics: analyticsPage ? 'analytics' : 'intelligence', setup: 'setup' };
  if (Object.prototype.hasOwnProperty.call(pages, target)) showPage(pages[target]);
  toggleCoachPanel();
}

function _coachAction(btn) { coachGoAction(btn.getAttribute('data-target') || ''); }

function dismissCoachWarning(ruleId, permanent) {
  fetch(permanent ? '/api/coach/suppress' : '/api/coach/dismiss', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ rule_id: ruleId, permanent: !!permanent })
  }).then(function (r) { return r.json(); }).then(function (d) {
    if (d && d.ok) {
      toast(permanent ? "Rule suppressed - won't fire again" : 'Dismissed', 'ok');
      loadCoachWarnings();
    } else {
      toast('Could not dismiss: ' + ((d && d.error) || 'unknown error'), 'err');
    }
  }).catch(function () { toast('Request failed', 'err'); });
}

function _coachDismiss(btn, permanent) { dismissCoachWarning(btn.getAttribute('data-rule') || '', permanent); }

loadCoachState();
setTimeout(loadCoachWarnings, 2000);
