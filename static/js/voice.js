/* Image trainer: drop an artwork, see the copy the engine would write, refine it in plain
   words, then keep the rules the conversation taught. */

var _voiceAnalysis = null;
var _voiceCurrentCopy = null;
var _voiceHistory = [];
var _voiceIterations = 0;
var _voiceStatusTimers = [];

function _vEl(id) { return document.getElementById(id); }

// Escapes every text placed in a bubble: ampersand, angle brackets and both quotes.
function _voiceEsc(text) { return escHtml(text); }

// Shows an element that starts hidden: its hiding class goes, and any inline display too.
function _voiceShow(el) { if (el) { _show(el); el.style.display = ''; } }

function voicePageLoad() { /* nothing to fetch: the trainer starts at its drop zone */ }

function _voiceScrollToNewest(el) {
  requestAnimationFrame(function () {
    if (el && el.scrollIntoView) el.scrollIntoView({ block: 'end', behavior: 'smooth' });
  });
}

function _voicePush(role, html, danger) {
  var box = _vEl('voice-chat-messages');
  if (!box) return null;
  var msg = document.createElement('div');
  msg.className = 'voice-msg ' + (role === 'user' ? 'voice-msg-user' : 'voice-msg-ai') + (danger ? ' voice-msg-danger' : '');
  msg.innerHTML = '<div class="voice-msg-role">' + (role === 'user' ? 'You' : 'Tovrane') + '</div>' + html;
  box.appendChild(msg);
  _voiceScrollToNewest(msg);
  return msg;
}

function _voicePushText(role, text, danger) {
  return _voicePush(role, '<div class="voice-msg-text">' + _voiceEsc(text) + '</div>', danger);
}

function _voiceSpinner(first, steps) {
  var bubble = _voicePush('ai', '<span class="voice-spinner"></span><span class="voice-status">' + _voiceEsc(first) + '</span>');
  _voiceStopTimers();
  steps.forEach(function (step) {
    _voiceStatusTimers.push(setTimeout(function () {
      var s = bubble && bubble.querySelector('.voice-status');
      if (s) s.textContent = step[1];
    }, step[0]));
  });
  return bubble;
}

function _voiceStopTimers() {
  _voiceStatusTimers.forEach(function (t) { clearTimeout(t); });
  _voiceStatusTimers = [];
}

function _voiceRemove(el) { if (el && el.parentNode) el.parentNode.removeChild(el); }

function _voiceClearState() {
  _voiceAnalysis = null;
  _voiceCurrentCopy = null;
  _voiceHistory = [];
  _voiceIterations = 0;
}

function _voiceAnalysisTags(analysis) {
  var a = analysis || {};
  return ['style', 'mood', 'composition', 'color_palette'].map(function (k) { return a[k]; })
    .filter(function (v) { return v !== undefined && v !== null && String(v).trim() !== ''; })
    .map(function (v) { return String(v); });
}

function voiceDragOver(ev) { this.classList.add('drag-over'); }
function voiceDragLeave(ev) { this.classList.remove('drag-over'); }
function voiceDrop(ev) {
  this.classList.remove('drag-over');
  var files = ev && ev.dataTransfer ? ev.dataTransfer.files : null;
  if (files && files.length) voiceAnalyze(files[0]);
}

function voiceFileSelected(input) {
  var el = input || this;
  if (el && el.files && el.files.length) voiceAnalyze(el.files[0]);
  if (el) el.value = '';
}

function voiceAnalyze(file) {
  if (!file) return;
  _voiceClearState();
  var count = _vEl('voice-iteration-count');
  if (count) count.textContent = '';
  _hide(_vEl('voice-rules-card'));
  _hide(_vEl('voice-again-card'));

  _voiceShow(_vEl('voice-chat-thread'));
  _hide(_vEl('voice-drop-zone'));
  _voiceShow(_vEl('voice-chat-reset-btn'));
  var box = _vEl('voice-chat-messages');
  if (box) box.innerHTML = '';

  var url = '';
  try { url = URL.createObjectURL(file); } catch (e) { url = ''; }
  _voicePush('user', (url ? '<img class="voice-msg-thumb" alt="" src="' + _voiceEsc(url) + '">' : '') +
    '<div class="voice-msg-text">' + _voiceEsc(file.name) + '</div>');
  var spinner = _voiceSpinner('Reading your image\u2026', [
    [1500, 'Sending to Claude for analysis\u2026'],
    [5000, 'Drafting copy in your voice\u2026'],
    [12000, 'Almost there, finalizing the draft\u2026']
  ]);

  var form = new FormData();
  form.append('image', file);
  fetch('/api/voice/analyze', { method: 'POST', body: form }).then(function (r) {
    return r.json();
  }).then(function (d) {
    _voiceStopTimers();
    _voiceRemove(spinner);
    if (!d || d.ok !== true) {
      _voicePushText('ai', 'Analysis failed: ' + replyError(d, 'unknown error'), true);
      return;
    }
    _voiceAnalysis = d.analysis || {};
    _voiceCurrentCopy = d.copy || {};
    if (!Array.isArray(_voiceCurrentCopy.tags)) _voiceCurrentCopy.tags = _voiceAnalysisTags(_voiceAnalysis);
    voiceChatAddAnalysis(d.title, _voiceCurrentCopy, _voiceAnalysis);
    var fb = _vEl('voice-feedback');
    if (fb) { fb.value = ''; fb.focus(); }
  }).catch(function (err) {
    _voiceStopTimers();
    _voiceRemove(spinner);
    _voicePushText('ai', 'Network error: ' + (err && err.message ? err.message : err), true);
  });
}

function voiceChatAddAnalysis(title, copy, analysis) {
  copy = copy || {};
  var html = '<div class="voice-msg-text">' + _voiceEsc('Here\u2019s how I\u2019d describe this piece with your current voice:') + '</div>';
  if (title) html += '<div class="voice-copy-title">' + _voiceEsc(title) + '</div>';
  if (copy.description) html += '<div class="voice-msg-text">' + _voiceEsc(copy.description) + '</div>';
  [['seo_title', 'SEO title'], ['seo_description', 'SEO description'], ['alt_text', 'Alt text']].forEach(function (f) {
    if (copy[f[0]]) {
      html += '<div class="voice-copy-label">' + f[1] + '</div><div class="voice-msg-text">' + _voiceEsc(copy[f[0]]) + '</div>';
    }
  });
  var tags;
  if (Array.isArray(copy.tags) && copy.tags.length) {
    tags = copy.tags.map(String);
  } else if (typeof copy.tags === 'string') {
    tags = copy.tags.split(',').map(function (t) { return t.trim(); }).filter(function (t) { return t; });
  } else {
    tags = _voiceAnalysisTags(analysis);
  }
  if (tags.length) {
    html += '<div>' + tags.map(function (t) { return '<span class="voice-chip">' + _voiceEsc(t) + '</span>'; }).join('') + '</div>';
  }
  _voicePush('ai', html);
}

// The display title of a revision: its own title, else the short lead of its SEO title (before
// a pipe, a dash or a colon, at most 40 characters), else the previous title.
function _voiceRevisionTitle(revision, previous) {
  var own = String(revision.title || '').trim();
  if (own) return own;
  var seo = String(revision.seo_title || '');
  // Greedy: the longest lead followed by a separator, so without pipes, dashes and colons the
  // part before the last spaced hyphen is taken.
  var m = seo.match(/^([^|\u2013\u2014:]*)(?:\s*[|\u2013\u2014]\s*|\s+-\s+|\s*:\s*)/);
  if (m) {
    var lead = m[1].trim();
    if (lead && lead.length <= 40) return lead;
  }
  return (previous && previous.title) || '';
}

function voiceRefine() {
  var fb = _vEl('voice-feedback');
  var feedback = fb ? fb.value.trim() : '';
  if (!feedback) { toast('Type your feedback first', 'warn'); return; }
  if (!_voiceAnalysis || !_voiceCurrentCopy) return;
  var btn = _vEl('voice-btn-refine');
  btn.disabled = true;
  btn.textContent = 'Sending...';
  _voicePushText('user', feedback);
  var spinner = _voiceSpinner('Rewriting in your voice\u2026', [
    [2000, 'Applying your feedback to the rules\u2026'],
    [6000, 'Almost done\u2026']
  ]);
  var before = _voiceCurrentCopy;
  fetch('/api/voice/refine', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ analysis: _voiceAnalysis, current_copy: before, feedback: feedback })
  }).then(function (r) { return r.json(); }).then(function (d) {
    btn.textContent = 'Send';
    btn.disabled = false;
    _voiceStopTimers();
    _voiceRemove(spinner);
    if (!d || d.ok !== true) {
      _voicePushText('ai', 'Refine failed: ' + replyError(d, 'unknown error'), true);
      return;
    }
    var revision = d.copy || {};
    _voiceHistory.push({ original_copy: before, feedback: feedback, revised_copy: revision });
    _voiceIterations += 1;
    var count = _vEl('voice-iteration-count');
    if (count) count.textContent = 'Refinement ' + _voiceIterations;
    revision.title = _voiceRevisionTitle(revision, before);
    voiceChatAddAnalysis(revision.title, revision, _voiceAnalysis);
    _voiceCurrentCopy = revision;
    fb.value = '';
    fb.focus();
  }).catch(function (err) {
    btn.textContent = 'Send';
    btn.disabled = false;
    _voiceStopTimers();
    _voiceRemove(spinner);
    _voicePushText('ai', 'Network error: ' + (err && err.message ? err.message : err), true);
  });
}

var _VOICE_RULE_LABELS = {
  copy_voice_rules: 'Voice',
  copy_content_rules: 'Content',
  copy_never_use: 'Never Use',
  copy_never_mention: 'Never Mention',
  copy_examples: 'Examples'
};

function voiceAccept() {
  if (!_voiceHistory.length) { toast('Refine at least once before saving rules', 'warn'); return; }
  var btn = _vEl('voice-btn-accept');
  btn.disabled = true;
  btn.textContent = 'Extracting rules...';
  fetch('/api/voice/extract-rules', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ history: _voiceHistory, final_copy: _voiceCurrentCopy })
  }).then(function (r) { return r.json(); }).then(function (d) {
    btn.disabled = false;
    btn.textContent = 'This sounds like me - save these rules';
    if (!d || d.ok !== true) { toast(replyError(d, 'Rule extraction failed'), 'err'); return; }
    var list = _vEl('voice-rules-list');
    list.innerHTML = '';
    var rules = d.rules || {};
    Object.keys(rules).forEach(function (key) {
      var label = _VOICE_RULE_LABELS[key];
      if (!label) return;
      var items = Array.isArray(rules[key]) ? rules[key] : [rules[key]];
      items.forEach(function (item) {
        var row = document.createElement('label');
        row.className = 'voice-rule-row';
        var box = document.createElement('input');
        box.type = 'checkbox';
        box.checked = true;
        box.setAttribute('data-key', key);
        box.value = String(item);
        var tag = document.createElement('span');
        tag.className = 'voice-rule-label';
        tag.textContent = label;
        var text = document.createElement('span');
        text.textContent = String(item);
        row.appendChild(box);
        row.appendChild(tag);
        row.appendChild(text);
        list.appendChild(row);
      });
    });
    var card = _vEl('voice-rules-card');
    _voiceShow(card);
    if (card.scrollIntoView) card.scrollIntoView({ block: 'start', behavior: 'smooth' });
  }).catch(function (err) {
    btn.disabled = false;
    btn.textContent = 'This sounds like me - save these rules';
    toast('Network error: ' + (err && err.message ? err.message : err), 'err');
  });
}

function voiceSaveRules() {
  var rules = {};
  var any = false;
  Array.prototype.forEach.call(document.querySelectorAll('#voice-rules-list input[type="checkbox"]'), function (box) {
    if (!box.checked) return;
    var key = box.getAttribute('data-key');
    (rules[key] = rules[key] || []).push(box.value);
    any = true;
  });
  if (!any) { toast('Check at least one rule to save', 'warn'); return; }
  fetch('/api/voice/save-rules', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ rules: rules })
  }).then(function (r) { return r.json(); }).then(function (d) {
    if (!d || d.ok !== true) { toast(replyError(d, 'Save failed'), 'err'); return; }
    toast('Voice rules saved', 'ok');
    // The page's copy-rule fields take the saved texts, so a later save of the page keeps them.
    var values = (d && d.values) || {};
    Object.keys(values).forEach(function (key) {
      var field = document.getElementById(key);
      if (field) field.value = String(values[key] === null || values[key] === undefined ? '' : values[key]);
      if (typeof wizardData === 'object' && wizardData) wizardData[key] = values[key];
    });
    _hide(_vEl('voice-rules-card'));
    var again = _vEl('voice-again-card');
    _voiceShow(again);
    _voiceShow(_vEl('copy-rules-card'));
    if (again && again.scrollIntoView) again.scrollIntoView({ block: 'start', behavior: 'smooth' });
  }).catch(function (err) {
    toast('Network error: ' + (err && err.message ? err.message : err), 'err');
  });
}

function voiceReset() {
  _voiceStopTimers();
  _voiceClearState();
  _hide(_vEl('voice-rules-card'));
  _hide(_vEl('voice-again-card'));
  var count = _vEl('voice-iteration-count');
  if (count) count.textContent = '';
  var fb = _vEl('voice-feedback');
  if (fb) fb.value = '';
  _hide(_vEl('voice-chat-thread'));
  _hide(_vEl('voice-chat-reset-btn'));
  _voiceShow(_vEl('voice-drop-zone'));
  var box = _vEl('voice-chat-messages');
  if (box) box.innerHTML = '';
}
