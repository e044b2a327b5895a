/* Setup page: the wizard (preflight, Storefront, Storage, Printers, Social, Copy), the same
   panes as settings sections, the store pickers, clipboard key detection and the
   analysis-rules section. Stored secrets never reach this page: a stored one shows only as
   its mask (in wizardData and the input's placeholder) and counts as present. */

var WIZARD_STEP_ORDER = [0, 3, 1, 7, 4];
var CLIPBOARD_STEPS = [0, 1, 3, 4];
var _STEP_KEY = 'tovrane-wizard-step';
var _MAX_KEY = 'tovrane-wizard-max-idx';

function _lsGet(k) { try { return localStorage.getItem(k); } catch (e) { return null; } }
function _lsSet(k, v) { try { localStorage.setItem(k, String(v)); } catch (e) { /* storage refused */ } }
function _lsDel(k) { try { localStorage.removeItem(k); } catch (e) { /* storage refused */ } }
function _byId(id) { return document.getElementById(id); }
function _val(id) { var el = _byId(id); return el ? String(el.value || '').trim() : ''; }
function _inSettingsMode() { return document.body.classList.contains('settings-mode'); }

/* ---- Secrets ------------------------------------------------------------ */

// A value the user typed into a secret input (never a mask).
function _typedSecret(id) {
  var v = _val(id);
  return v && !_isMaskedSecret(v) ? v : '';
}

// Provider credential fields the artist cleared on the Printers step: id -> true.
var _credLeft = {};

// True when the field holds a value: typed, or a stored secret present only through its mask.
// A provider's credential the artist cleared on the Printers step holds none.
function _fieldHasValue(id) {
  if (_credLeft[id]) return false;
  var el = _byId(id);
  if (el && String(el.value || '').trim()) return true;
  if (el && _isMaskedSecret(el.getAttribute('placeholder') || '')) return true;
  var w = wizardData[id];
  return typeof w === 'string' && w.trim() !== '';
}

var _CRED_KEYS = ['GELATO_API_KEY', 'GELATO_STORE_ID', 'PRINTFUL_TOKEN', 'PRINTFUL_STORE_ID', 'PRINTIFY_API_KEY',
  'PRINTIFY_SHOP_ID', 'SHOPIFY_STORE', 'SHOPIFY_ACCESS_TOKEN', 'SHOPIFY_CLIENT_ID', 'SHOPIFY_CLIENT_SECRET',
  'SHOPIFY_API_VERSION', 'B2_KEY_ID', 'B2_APP_KEY', 'B2_BUCKET_NAME', 'B2_BUCKET_ID', 'B2_ENDPOINT',
  'ANTHROPIC_API_KEY'];

function refreshCredentialsFromDOM() {
  _CRED_KEYS.forEach(function (k) {
    var v = _val(k);
    if (v && !_isMaskedSecret(v)) wizardData[k] = v;
  });
  if (!wizardData.SHOPIFY_STORE) {
    var shop = _val('SHOPIFY_STORE_SELFSERVE');
    if (shop) {
      wizardData.SHOPIFY_STORE = shop;
      var hidden = _byId('SHOPIFY_STORE');
      if (hidden) hidden.value = shop;
    }
  }
}

var _SYNC_KEYS = ['GELATO_API_KEY', 'GELATO_STORE_ID', 'PRINTFUL_TOKEN', 'PRINTFUL_STORE_ID', 'PRINTIFY_API_KEY',
  'PRINTIFY_SHOP_ID', 'SHOPIFY_STORE', 'SHOPIFY_ACCESS_TOKEN', 'SHOPIFY_CLIENT_ID', 'SHOPIFY_CLIENT_SECRET',
  'SHOPIFY_API_VERSION', 'OAUTH_BRIDGE_URL', 'B2_KEY_ID', 'B2_APP_KEY', 'B2_BUCKET_NAME', 'B2_BUCKET_ID',
  'B2_ENDPOINT', 'ANTHROPIC_API_KEY', 'thumbnail_enabled', 'thumbnail_size', 'thumbnail_crop_mode'];
var _PICKER_OF = { GELATO_STORE_ID: 'gelatoStorePicker', PRINTFUL_STORE_ID: 'printfulStorePicker',
  PRINTIFY_SHOP_ID: 'printifyShopPicker' };

function syncWizardDataToFields() {
  _SYNC_KEYS.forEach(function (k) {
    var v = wizardData[k];
    if (v === undefined || v === null) return;
    v = String(v);
    if (!v.trim() || _isMaskedSecret(v)) return;
    var el = _byId(k);
    if (!el) return;
    el.value = v;
    if (el.tagName === 'SELECT' && el.value !== v && _PICKER_OF[k]) _readStoresWhenShown();
    if (k === 'SHOPIFY_STORE') {
      var visible = _byId('SHOPIFY_STORE_SELFSERVE');
      if (visible && !visible.value) visible.value = v;
    }
  });
  ['GELATO_ENABLED', 'PRINTFUL_ENABLED', 'PRINTIFY_ENABLED'].forEach(function (k) {
    var box = _byId(k);
    if (box) { box.checked = wizardData[k] !== false && wizardData[k] !== 'false'; toggleServiceCard(k); }
  });
  var ai = _byId('ANTHROPIC_ENABLED');
  if (ai) { ai.checked = wizardData.ANTHROPIC_ENABLED !== false && wizardData.ANTHROPIC_ENABLED !== 'false'; }
  _applySocialToFields();
}

// A stored secret shows as its mask in the field's placeholder; the line under the field
// says it is saved, so an artist coming back does not take the field for empty.
function _markSavedFields() {
  Array.prototype.forEach.call(document.querySelectorAll('#page-setup input[placeholder]'), function (el) {
    if (!el.id || !_isMaskedSecret(el.getAttribute('placeholder') || '')) return;
    el.setAttribute('data-saved-mask', el.getAttribute('placeholder'));
    var hint = document.createElement('span');
    hint.className = 'field-hint saved-hint';
    hint.id = el.id + '-saved';
    hint.textContent = 'Saved (' + el.getAttribute('placeholder') + '). Leave blank to keep it.';
    el.insertAdjacentElement('afterend', hint);
    var described = el.getAttribute('aria-describedby');
    el.setAttribute('aria-describedby', (described ? described + ' ' : '') + hint.id);
  });
}

/* ---- Saves -------------------------------------------------------------- */

// The social block goes out only once the Social pane was read in this page view: the block
// the page was rendered with may be older than a save still on its way (a step left just
// before a reload), and sent whole it would replace that save's accounts.
var _socialCollected = false;

function _postWizardData() {
  var body = {};
  Object.keys(wizardData).forEach(function (k) {
    if (k !== 'social' || _socialCollected) body[k] = wizardData[k];
  });
  return postSettings(body);
}

// Saves what was typed into the credential fields and store selects (the catalogue look-ups
// of the template editors read them from the saved settings). Never rejects.
function _saveTypedCredentials() {
  refreshCredentialsFromDOM();
  _PROVIDERS.forEach(function (p) { if (_val(p.store)) wizardData[p.store] = _val(p.store); });
  return _postWizardData().catch(function () { return null; });
}

// Fire-and-forget save: the answer is not read and a failure is not shown.
function _saveQuietly() { _postWizardData().catch(function () { /* values stay for the next save */ }); }

/* ---- Tabs and navigation ------------------------------------------------ */

function _stepPos(id) {
  if (id === null || id === undefined || String(id).trim() === '') return -1;
  return WIZARD_STEP_ORDER.indexOf(Number(id));
}

function _getMaxReachedIdx() {
  var n = parseInt(_lsGet(_MAX_KEY), 10);
  return isNaN(n) ? -1 : n;
}

function _setMaxReachedIdx(i) {
  if (i > _getMaxReachedIdx()) _lsSet(_MAX_KEY, i);
}

function _renderWizardTabs(target) {
  var strip = _byId('wizard-steps-nav');
  if (!strip) return;
  var targetPos = _stepPos(target);
  var max = _getMaxReachedIdx();
  Array.prototype.forEach.call(strip.querySelectorAll('.wizard-step-tab'), function (tab) {
    tab.classList.remove('active');
    tab.classList.remove('done');
    var pos = _stepPos(tab.getAttribute('data-step'));
    if (targetPos >= 0 && pos === targetPos) tab.classList.add('active');
    else if (pos <= max) tab.classList.add('done');
  });
}

function _stripShown() {
  var strip = _byId('wizard-steps-nav');
  return !!strip && !strip.classList.contains('is-hidden') && strip.offsetParent !== null;
}

function _scrollTop(alsoMain) {
  requestAnimationFrame(function () {
    if (alsoMain) { var m = _byId('main'); if (m) m.scrollTop = 0; }
    window.scrollTo(0, 0);
  });
}

function _showPane(id) {
  Array.prototype.forEach.call(document.querySelectorAll('#page-setup .wizard-pane'), function (p) {
    p.classList.remove('active');
  });
  var pane = _byId('step-' + id);
  if (pane) pane.classList.add('active');
  var analysis = _byId('settings-analysis-section');
  if (analysis) analysis.classList.toggle('is-hidden', !(_inSettingsMode() && Number(id) === 4));
  if (Number(id) === 1) _readStoresWhenShown();
}

// Each step change of the wizard puts focus on the step's heading, so keyboard and
// screen-reader users start reading the new step (not the top of the document).
var _restoringWizard = false;
function _focusStepHeading(id) {
  if (_restoringWizard || _inSettingsMode()) return;
  var heading = document.querySelector('#step-' + id + ' .wizard-step-title');
  if (!heading) return;
  try { heading.focus({ preventScroll: true }); } catch (e) { heading.focus(); }
}

function navToStep(target) {
  target = Number(target);
  if (!_byId('step-' + target)) return;
  if (_stripShown() && !_inSettingsMode() && _stepPos(target) > _getMaxReachedIdx()) return;
  _showPane(target);
  _focusStepHeading(target);
  _scrollTop(false);
  _lsSet(_STEP_KEY, target);
  _renderWizardTabs(target);
  syncWizardDataToFields();
  _clipboardForPane(target);
  if (target === 1) _loadPrintersRows();
}

function startWizard() {
  var pre = _byId('step-preflight');
  if (pre) pre.classList.remove('active');
  _show(_byId('wizard-steps-nav'));
  var first = _byId('step-0');
  if (first) first.classList.add('active');
  _lsSet(_STEP_KEY, 0);
  _setMaxReachedIdx(0);
  _renderWizardTabs(0);
  _clipboardForPane(0);
  _focusStepHeading(0);
  _scrollTop(true);
}

// Collects and checks one step; answers an error message, or '' when the step may be left.
function _collectStep(step) {
  switch (step) {
    case 0: return _collectStorefront();
    case 3: return _collectStorage();
    case 1: return _collectPrinters();
    case 7: _collectSocialInto(); return '';
    case 4: return _collectCopy();
  }
  return '';
}

function wizardNext(step) {
  step = Number(step);
  var problem = _collectStep(step);
  if (problem) { toast(problem, 'err'); return; }
  var idx = _stepPos(step);
  var next = idx >= 0 ? WIZARD_STEP_ORDER[idx + 1] : step + 1;
  if (next === undefined || !_byId('step-' + next)) return;
  _showPane(next);
  _focusStepHeading(next);
  _scrollTop(true);
  if (next === 1) _loadPrintersRows();
  _setMaxReachedIdx(_stepPos(next));
  _renderWizardTabs(next);
  _lsSet(_STEP_KEY, next);
  _clipboardForPane(next);
  refreshCredentialsFromDOM();
  _saveQuietly();
}

function wizardBack(step) {
  step = Number(step);
  var idx = _stepPos(step);
  var target = idx >= 0 ? WIZARD_STEP_ORDER[idx - 1] : step - 1;
  if (target === undefined || !_byId('step-' + target)) return;
  _showPane(target);
  _focusStepHeading(target);
  _scrollTop(false);
  _renderWizardTabs(target);
  _lsSet(_STEP_KEY, target);
  _clipboardForPane(target);
  syncWizardDataToFields();
}

/* ---- Storefront --------------------------------------------------------- */

var _SHOP_SUFFIX = '.myshopify.com';

function _collectStorefront() {
  ['SHOPIFY_CLIENT_ID', 'SHOPIFY_API_VERSION', 'OAUTH_BRIDGE_URL'].forEach(function (k) {
    if (_byId(k)) wizardData[k] = _val(k);
  });
  ['SHOPIFY_ACCESS_TOKEN', 'SHOPIFY_CLIENT_SECRET'].forEach(function (k) {
    var typed = _typedSecret(k);
    if (typed) wizardData[k] = typed;
  });
  var shop = _val('SHOPIFY_STORE_SELFSERVE');
  wizardData.SHOPIFY_STORE = shop;
  var hidden = _byId('SHOPIFY_STORE');
  if (hidden) hidden.value = shop;
  if (!shop) {
    var field = _byId('SHOPIFY_STORE_SELFSERVE');
    if (field) {
      field.focus();
      field.classList.add('cfg-error');
      setTimeout(function () { field.classList.remove('cfg-error'); }, 3000);
    }
    return 'Enter your Shopify store URL (e.g. your-store' + _SHOP_SUFFIX + ')';
  }
  var hasToken = _fieldHasValue('SHOPIFY_ACCESS_TOKEN');
  var hasApp = _fieldHasValue('SHOPIFY_CLIENT_ID') && _fieldHasValue('SHOPIFY_CLIENT_SECRET');
  if (!hasToken && !hasApp) return 'Enter either an access token OR Client ID + Client Secret for your Shopify store';
  return '';
}

function _normaliseShop(text) {
  return String(text || '').trim().replace(/^https?:\/\//i, '').replace(/\/+$/, '').toLowerCase();
}

function _oauthBase() {
  var base = String(wizardData.OAUTH_BRIDGE_URL || '').trim().replace(/\/+$/, '');
  // The retired bridge host is scrubbed by the settings store; treat it as unset here too.
  if (!base || /tovrane-oauth-bridge\.up\.railway\.app/i.test(base)) return '';
  return base;
}

function installShopifyAppSelfServe() {
  var shop = _normaliseShop(_val('SHOPIFY_STORE_SELFSERVE'));
  var clientId = _val('SHOPIFY_CLIENT_ID');
  var hasSecret = _fieldHasValue('SHOPIFY_CLIENT_SECRET');
  if (!shop) { toast('Enter your Shopify store URL first', 'err'); return; }
  if (!clientId) { toast('Paste Client ID first', 'err'); return; }
  if (!hasSecret) { toast('Paste Client Secret first', 'err'); return; }
  if (shop.indexOf(_SHOP_SUFFIX) === -1) shop += _SHOP_SUFFIX;
  var hidden = _byId('SHOPIFY_STORE');
  if (hidden) hidden.value = shop;
  var btn = _byId('btn-shopify-install-selfserve');
  var status = _byId('shopify-oauth-status-selfserve');
  if (btn) btn.disabled = true;
  if (status) { status.className = 'conn-status'; status.textContent = 'Redirecting to Shopify…'; }
  refreshCredentialsFromDOM();
  wizardData.SHOPIFY_STORE = shop;
  _postWizardData().then(function () {
    // The secret stays out of the address: the auth route reads it from the saved settings.
    var q = 'shop=' + encodeURIComponent(shop) + '&client_id=' + encodeURIComponent(clientId);
    window.location.href = _oauthBase() + '/shopify/auth?' + q;
  }).catch(function (e) {
    if (btn) btn.disabled = false;
    if (status) { status.className = 'conn-status err'; status.textContent = '✗ ' + (e && e.message ? e.message : e); }
    toast('Could not save credentials: ' + (e && e.message ? e.message : e), 'err');
  });
}

function _setShopifyStatus(ok, text) {
  var status = _byId('shopify-oauth-status-selfserve');
  if (!status) return;
  status.className = 'conn-status ' + (ok ? 'ok' : 'err');
  status.textContent = (ok ? '✓ ' : '✗ ') + text;
}

function _consumeShopifyReturn() {
  // The express setup's OAuth popup ends here too: its opener claims the token.
  if (window.name === 'shopify_oauth' && window.opener) return;
  var params = new URLSearchParams(window.location.search);
  var shop = String(params.get('shop') || '').trim().toLowerCase();
  if (params.get('shopify_connected') === '1' && shop) {
    fetch('/api/shopify/pending-token', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ shop: shop })
    }).then(function (r) { return r.json(); }).then(function (d) {
      if (d && d.ok && d.token) {
        var got = d.shop || shop;
        ['SHOPIFY_STORE_SELFSERVE', 'SHOPIFY_STORE'].forEach(function (id) { var el = _byId(id); if (el) el.value = got; });
        var tok = _byId('SHOPIFY_ACCESS_TOKEN');
        if (tok) tok.value = d.token;
        wizardData.SHOPIFY_STORE = got;
        wizardData.SHOPIFY_ACCESS_TOKEN = d.token;
        _setShopifyStatus(true, 'Connected to ' + got);
        toast('Shopify connected.', 'ok');
      } else {
        _setShopifyStatus(false, replyError(d, 'Could not retrieve token.'));
      }
    }).catch(function () { /* ignored */ });
    history.replaceState(null, '', window.location.pathname + window.location.hash);
  }
  if (_fieldHasValue('SHOPIFY_ACCESS_TOKEN') && _val('SHOPIFY_STORE')) _setShopifyStatus(true, 'Connected to ' + _val('SHOPIFY_STORE'));
}

/* ---- Storage ------------------------------------------------------------ */

var STORAGE_BACKENDS = {
  b2: { label: 'Backblaze B2', required: ['B2_KEY_ID', 'B2_APP_KEY', 'B2_BUCKET_NAME', 'B2_BUCKET_ID', 'B2_ENDPOINT'] },
  r2: { label: 'Cloudflare R2', required: ['R2_ACCOUNT_ID', 'R2_ACCESS_KEY_ID', 'R2_SECRET_ACCESS_KEY', 'R2_BUCKET_NAME'],
    optional: ['R2_PUBLIC_BASE_URL'] },
  dropbox: { label: 'Dropbox', required: ['DROPBOX_APP_KEY', 'DROPBOX_APP_SECRET', 'DROPBOX_REFRESH_TOKEN'] },
  google_drive: { label: 'Google Drive', required: ['GDRIVE_CLIENT_ID', 'GDRIVE_CLIENT_SECRET', 'GDRIVE_REFRESH_TOKEN'] }
};

function _checkedBackend() {
  var r = document.querySelector('input[name="STORAGE_BACKEND"]:checked');
  return r ? r.value : '';
}

function onStorageBackendChange() {
  var chosen = _checkedBackend() || 'b2';
  Object.keys(STORAGE_BACKENDS).forEach(function (b) {
    var block = _byId('storage-block-' + b);
    if (block) block.classList.toggle('is-hidden', b !== chosen);
  });
  var fromControl = !!(this && this.tagName === 'INPUT');
  if (fromControl && _inSettingsMode() && _checkedBackend()) {
    saveEditedField(this, function () { return { STORAGE_BACKEND: _checkedBackend() || chosen }; });
  }
}

function _isSecretInput(id) {
  var el = _byId(id);
  return !!el && (el.type === 'password' || _isMaskedSecret(el.getAttribute('placeholder') || ''));
}

function _collectStorage() {
  var backend = _checkedBackend() || 'pod';
  wizardData.STORAGE_BACKEND = backend;
  Object.keys(STORAGE_BACKENDS).forEach(function (b) {
    var spec = STORAGE_BACKENDS[b];
    spec.required.concat(spec.optional || []).forEach(function (k) {
      if (!_byId(k)) return;
      if (_isSecretInput(k)) {
        var typed = _typedSecret(k);
        if (typed) wizardData[k] = typed;
      } else {
        wizardData[k] = _val(k);
      }
    });
  });
  // A chosen backend needs every field it marks required; the POD's storage needs none.
  var spec = STORAGE_BACKENDS[backend];
  if (spec) {
    var missing = spec.required.filter(function (k) { return !_fieldHasValue(k); });
    spec.required.forEach(function (k) {
      var el = _byId(k);
      if (el) el.setAttribute('aria-invalid', missing.indexOf(k) === -1 ? 'false' : 'true');
    });
    if (missing.length) {
      var first = _byId(missing[0]);
      if (first && _visible(first)) first.focus();
      return 'Fill in all ' + spec.required.length + ' ' + spec.label +
        ' fields, or choose "I\'ll use the POD\'s storage".';
    }
  }
  return '';
}

// "Test" beside the Shopify and B2 fields: the connection test of that service with what the
// form holds now (a blank or masked field stands for the saved value).
var _TEST_FIELDS = {
  shopify: { fields: ['SHOPIFY_STORE_SELFSERVE', 'SHOPIFY_ACCESS_TOKEN', 'SHOPIFY_CLIENT_ID', 'SHOPIFY_CLIENT_SECRET'],
    status: 'shopify-oauth-status-selfserve', button: 'btn-test-shopify' },
  b2: { fields: ['B2_KEY_ID', 'B2_APP_KEY', 'B2_BUCKET_NAME'], status: 'b2-test-status', button: 'btn-test-b2' }
};

function testWizardConnection(service) {
  var spec = _TEST_FIELDS[service];
  if (!spec) return Promise.resolve();
  var values = {};
  spec.fields.forEach(function (id) {
    var v = _isSecretInput(id) ? _typedSecret(id) : _val(id);
    if (v) values[id === 'SHOPIFY_STORE_SELFSERVE' ? 'SHOPIFY_STORE' : id] = v;
  });
  var status = _byId(spec.status);
  var button = _byId(spec.button);
  if (button) button.disabled = true;
  if (status) { status.className = 'conn-status'; status.textContent = 'Testing…'; }
  var show = function (ok, text) {
    if (button) button.disabled = false;
    if (!status) return;
    status.className = 'conn-status ' + (ok ? 'ok' : 'err');
    status.textContent = (ok ? '' : '✗ ') + text;
  };
  return fetch('/api/test-connections', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ service: service, values: values })
  }).then(function (r) { return r.json().catch(function () { return null; }); }).then(function (d) {
    if (d && d.ok === true) show(true, String(d.detail || '✓ Connected'));
    // Refused by the panel's own limit: the service was not asked.
    else if (panelLimitText(d)) show(false, 'Not tested: ' + panelLimitText(d) + '.');
    else show(false, 'Test failed: ' + replyError(d, 'no answer'));
  }, function () { show(false, 'Test failed: could not reach Tovrane'); });
}

/* ---- Printers ----------------------------------------------------------- */

var _PROVIDERS = [
  { name: 'Gelato', cred: 'GELATO_API_KEY', credWord: 'API key', store: 'GELATO_STORE_ID',
    section: 'wizard-gelato-templates-inline', card: 'card-gelato', enabled: 'GELATO_ENABLED', picker: gelatoStorePicker },
  { name: 'Printful', cred: 'PRINTFUL_TOKEN', credWord: 'API token', store: 'PRINTFUL_STORE_ID', section: 'wizard-pf-card',
    card: 'card-printful', enabled: 'PRINTFUL_ENABLED', picker: printfulStorePicker },
  { name: 'Printify', cred: 'PRINTIFY_API_KEY', credWord: 'API token', store: 'PRINTIFY_SHOP_ID', section: 'wizard-py-card',
    card: 'card-printify', enabled: 'PRINTIFY_ENABLED', picker: printifyShopPicker }
];

function toggleServiceCard(id) {
  var box = _byId(id);
  if (!box) return;
  var card = box.closest('.service-card');
  if (!card) return;
  var on = !!box.checked;
  var body = card.querySelector('.service-body');
  if (body) body.classList.toggle('disabled', !on);
  var note = card.querySelector('.service-disabled-note');
  if (note) note.classList.toggle('is-hidden', on);
  wizardData[id] = on;
}

function _providerComplete(p) { return _fieldHasValue(p.cred) && !!_val(p.store); }

var _ROWS_OF_SECTION = { 'wizard-pf-card': ['pf-tpl-rows-wizard', 'loadPrintfulTemplatesInto'],
  'wizard-py-card': ['py-tpl-rows-wizard', 'loadPrintifyTemplatesInto'] };

function _syncProviderCards() {
  _PROVIDERS.forEach(function (p) {
    var section = _byId(p.section);
    if (!section) return;
    var show = _providerComplete(p);
    section.classList.toggle('is-hidden', !show);
    // A section that appears while the pane is open brings its stored rows with it.
    var rows = _ROWS_OF_SECTION[p.section];
    var pane = _byId('step-1');
    if (show && rows && pane && pane.classList.contains('active') && !_tplLoaded(rows[0]) && !section._loading) {
      section._loading = true;
      Promise.resolve(window[rows[1]](rows[0])).then(function () { section._loading = false; });
    }
  });
}

function _wizardComplete(p) {
  var cred = wizardData[p.cred];
  var store = wizardData[p.store];
  return !!(cred && String(cred).trim()) && !!(store && String(store).trim());
}

// Rows of the Printers pane: Gelato rows now from the rendered list, then the stored lists.
function _loadPrintersRows() {
  if (_tplData && _tplData.length && _byId('tpl-rows-wizard')) _renderTplRows('tpl-rows-wizard', _tplData);
  loadTemplates('tpl-rows-wizard');
  [['Printful', 'wizard-pf-card', 'pf-tpl-rows-wizard'], ['Printify', 'wizard-py-card', 'py-tpl-rows-wizard']]
    .forEach(function (e) {
      var p = _PROVIDERS.filter(function (x) { return x.name === e[0]; })[0];
      var complete = _wizardComplete(p) || _providerComplete(p);
      var section = _byId(e[1]);
      if (section) section.classList.toggle('is-hidden', !complete);
      if (complete) (e[0] === 'Printful' ? loadPrintfulTemplatesInto : loadPrintifyTemplatesInto)(e[2]);
    });
}

function _collectPrinters() {
  _PROVIDERS.forEach(function (p) {
    var typed = _typedSecret(p.cred);
    if (typed) wizardData[p.cred] = typed;
    wizardData[p.store] = _val(p.store);
  });
  // A provider whose credential the artist cleared is left out: neither its list nor its store
  // keeps the step.
  var inUse = _PROVIDERS.filter(function (p) { return !_credLeft[p.cred]; });
  // A credential whose store list is still being read has no store yet: the list is what the
  // artist waits for, not a credential.
  var waiting = inUse.filter(function (p) { return _fieldHasValue(p.cred) && !_val(p.store); });
  var loading = waiting.filter(_pickerLoading)[0];
  if (loading) {
    var noun = loading.store === 'PRINTIFY_SHOP_ID' ? 'shop' : 'store';
    return 'The ' + loading.name + ' ' + noun + ' list is still loading - continue once your ' + noun + ' is selected';
  }
  // A list that could not be read (timed out, refused, limited) is what stops the step, not a
  // missing credential: the box's line says why, and its Try again reads the list again.
  var unread = waiting.filter(function (p) { return _pickerUnread[p.name.toLowerCase()]; })[0];
  if (unread) {
    var again = _byId(unread.store + '-status');
    again = again ? again.querySelector('.picker-retry') : null;
    if (again) again.focus();
    return _pickerUnread[unread.name.toLowerCase()] + ' Press Try again, or clear the ' + unread.name + ' ' +
      unread.credWord + ' to continue with another provider.';
  }
  var complete = inUse.filter(_providerComplete);
  if (!complete.length) {
    return 'Enter credentials for at least one print provider to continue';
  }
  var g = _PROVIDERS[0], pf = _PROVIDERS[1], py = _PROVIDERS[2];
  if (!_credLeft[g.cred] && _fieldHasValue(g.cred) !== !!_val(g.store)) return 'Gelato requires both API Key and Store ID';
  if (_fieldHasValue(pf.cred) && !_val(pf.store)) return 'Printful requires both API Token and Store ID';
  if (_fieldHasValue(py.cred) && !_val(py.store)) return 'Printify requires both API Token and Shop ID';
  _savePrintersRows();
  var counts = _activeRowCounts();
  if (_providerComplete(g) && !counts.gelato) return 'Add at least one active Gelato template to continue';
  if (_providerComplete(pf) && !counts.printful) return 'Add at least one active Printful template to continue';
  if (_providerComplete(py) && !counts.printify) return 'Add at least one active Printify blueprint to continue';
  _PROVIDERS.forEach(function (p) { if (_credLeft[p.cred]) _leaveProvider(p); });
  return '';
}

/* ---- Printers: leaving a provider --------------------------------------- */

// On the wizard's Printers step an emptied credential field means the artist leaves that
// provider: its list is not read, Continue goes on with the others, and its credential (a saved
// one too) is removed as the step is left. A field the artist never emptied keeps the saved
// credential. A saved credential shows only as its mask, in an empty field, so the line under
// the field offers to clear it, and says what a cleared field means (_credLeft, above).

// The credential the artist would leave behind: the saved one's mask, or '' for one only typed.
function _credMask(p) {
  var el = _byId(p.cred);
  return el ? el.getAttribute('data-saved-mask') || '' : '';
}

// True when the provider has a credential that clearing the field would give up.
function _credHeld(p) {
  var w = wizardData[p.cred];
  return !!_credMask(p) || (typeof w === 'string' && w.trim() !== '');
}

// Marks the provider left (its field stands for no credential) or taken back (the saved one).
function _markCredLeft(p, left) {
  var el = _byId(p.cred);
  if (!el) return;
  if (left) _credLeft[p.cred] = true;
  else delete _credLeft[p.cred];
  el.setAttribute('placeholder', left ? '' : _credMask(p));
  var saved = _byId(p.cred + '-saved');
  if (saved) saved.classList.toggle('is-hidden', left);
  _credLine(p);
}

// The line's buttons: Clear empties the field and leaves the provider; Keep takes the saved
// credential back.
function _setCredLeft(p, left) {
  var el = _byId(p.cred);
  if (!el) return;
  if (left) el.value = '';
  _markCredLeft(p, left);
  _syncProviderCards();
  // The store box follows: a cleared credential reads no list (the box keeps the saved store
  // and drops its failure line); a kept one reads its list again.
  p.picker('shown');
}

// The line under a provider's credential field on the wizard's Printers step.
function _credLine(p) {
  var el = _byId(p.cred);
  var field = el ? el.closest('.field') : null;
  if (!field || _inSettingsMode()) return;
  var id = p.cred + '-leave';
  var line = _byId(id);
  var left = !!_credLeft[p.cred];
  if (!_credHeld(p)) {
    if (line) line.remove();
    _describedBy(el, id, false);
    return;
  }
  var hadFocus = !!line && line.contains(document.activeElement);
  if (!line) {
    line = document.createElement('div');
    line.id = id;
    line.className = 'field-hint cred-leave';
    field.appendChild(line);
  }
  line.textContent = '';
  var words = document.createElement('span');
  var mask = _credMask(p);
  if (left) {
    words.textContent = 'Cleared: ' + p.name + ' is left out when you continue' +
      (mask ? ', and its saved ' + p.credWord + ' (' + mask + ') is removed.' : '.');
  } else {
    words.textContent = 'Not using ' + p.name + '?';
  }
  line.appendChild(words);
  if (!left || mask) {
    var button = document.createElement('button');
    button.type = 'button';
    button.className = 'btn btn-xs btn-ghost cred-leave-button';
    button.textContent = left ? 'Keep saved ' + p.credWord : 'Clear ' + p.credWord;
    button.addEventListener('click', function () { _setCredLeft(p, !left); });
    line.appendChild(document.createTextNode(' '));
    line.appendChild(button);
    if (hadFocus) button.focus();
  } else if (hadFocus) {
    el.focus();
  }
  _describedBy(el, id, true);
}

// The step is left without the provider: its credential goes out empty with the next save, and
// the field no longer stands for a saved one.
function _leaveProvider(p) {
  var el = _byId(p.cred);
  wizardData[p.cred] = '';
  delete _credLeft[p.cred];
  if (el) {
    el.removeAttribute('data-saved-mask');
    el.setAttribute('placeholder', '');
    _describedBy(el, p.cred + '-saved', false);
  }
  var saved = _byId(p.cred + '-saved');
  if (saved) saved.remove();
  _credLine(p);
}

// Typing into a provider's credential field takes it back; emptying it leaves the provider.
function _watchCredFields() {
  if (_inSettingsMode()) return;
  _PROVIDERS.forEach(function (p) {
    var el = _byId(p.cred);
    if (!el) return;
    el.addEventListener('input', function () {
      var empty = String(el.value || '').trim() === '';
      if (empty !== !!_credLeft[p.cred]) _markCredLeft(p, empty);
    });
    _credLine(p);
  });
}

function _activeRowCounts() {
  var gel = _collectTplRows('tpl-rows-wizard').filter(function (t) { return t.enabled && t.gelato_id; }).length;
  var pf = _collectPfRows('pf-tpl-rows-wizard').filter(function (t) { return t.enabled !== false; }).length;
  var py = _collectPyRows('py-tpl-rows-wizard').filter(function (t) { return t.enabled !== false; }).length;
  return { gelato: gel, printful: pf, printify: py };
}

// Saves the pane's rows; only lists that this page view loaded are ever written, so a
// failed read never turns into an empty list over the stored one. Continue saves them as it
// goes; Finish saves them again and stops on a list that could not be written.
function _savePrintersRows() {
  var jobs = [];
  if (_tplLoaded('tpl-rows-wizard')) jobs.push(saveTemplates('wizard'));
  jobs.push(savePrintfulTemplatesFrom('pf-tpl-rows-wizard'));
  jobs.push(savePrintifyTemplatesFrom('py-tpl-rows-wizard'));
  return Promise.all(jobs);
}

// Settings mode: the Printers pane's explicit save of its template rows.
function savePrintersTemplates() {
  var status = _byId('printers-save-status');
  var jobs = [];
  var labels = [];
  if (_tplLoaded('tpl-rows-wizard')) { jobs.push(saveTemplates('wizard')); labels.push('Gelato'); }
  if (_tplLoaded('pf-tpl-rows-wizard')) { jobs.push(savePrintfulTemplatesFrom('pf-tpl-rows-wizard', true)); labels.push('Printful'); }
  if (_tplLoaded('py-tpl-rows-wizard')) { jobs.push(savePrintifyTemplatesFrom('py-tpl-rows-wizard', true)); labels.push('Printify'); }
  if (!jobs.length) { toast('Nothing to save - the template lists have not loaded.', 'err'); return; }
  Promise.all(jobs).then(function (results) {
    var failed = [];
    results.forEach(function (r, i) { if (!r || r.ok !== true) failed.push(labels[i] + ': ' + ((r && r.error) || 'Save failed')); });
    if (failed.length) { toast(failed.join(' · '), 'err'); return; }
    if (status) { status.textContent = '✓ Saved'; setTimeout(function () { status.textContent = ''; }, 3000); }
    toast('Templates saved', 'ok');
  });
}

/* ---- Store pickers ------------------------------------------------------ */

// The pickers ask the providers only while the Printers pane is in front of the artist:
// never at page load, so a dashboard visit costs no provider call.
var _pickerTimers = {};
var _storesDue = null;

function _printersPaneShown() {
  var pane = _byId('step-1');
  return currentPage === 'setup' && !!pane && pane.classList.contains('active');
}

// Fills the store selects of the providers that have a credential, once per opening of the
// Printers pane (the paths that open it may ask more than once in the same turn). The server
// answers a list it read a moment ago again, so reopening the pane costs no provider call.
function _readStoresWhenShown() {
  if (_storesDue) return;
  _storesDue = setTimeout(function () {
    _storesDue = null;
    if (!_printersPaneShown()) return;
    if (_fieldHasValue('GELATO_API_KEY')) gelatoStorePicker('shown');
    if (_fieldHasValue('PRINTFUL_TOKEN')) printfulStorePicker('shown');
    if (_fieldHasValue('PRINTIFY_API_KEY')) printifyShopPicker('shown');
  }, 0);
}

function _setOptions(select, options) {
  select.innerHTML = '';
  options.forEach(function (o) {
    var opt = document.createElement('option');
    opt.value = o.value;
    opt.textContent = o.text;
    if (o.disabled) opt.disabled = true;
    select.appendChild(opt);
  });
}

// The credential to post: a typed one, else '' so that the route uses the stored one.
function _pickerCredential(id) {
  var typed = _typedSecret(id);
  if (typed) return typed.length >= 10 ? typed : null;
  return _fieldHasValue(id) ? '' : null;
}

// The store or shop the settings hold for a box (the working copy: saved, or picked since).
function _savedStore(id) { return String(wizardData[id] === undefined || wizardData[id] === null ? '' : wizardData[id]).trim(); }

// A picker whose Try again was removed while it had the focus: the box took the focus in its
// place, and the keyboard's place follows the run (to the next Try again, or stays on the
// loaded box) as long as the artist leaves it there.
var _pickerFocusHeld = {};

function _holdPickerFocus(spec, select) {
  _pickerFocusHeld[spec.name] = select;
  select.focus();
  select.addEventListener('blur', function () {
    if (_pickerFocusHeld[spec.name] === select) delete _pickerFocusHeld[spec.name];
  }, { once: true });
}

function _pickerFocusWaits(spec, select) {
  return _pickerFocusHeld[spec.name] === select && document.activeElement === select;
}

// The line under a store box: what it waits for, or why its list could not be read, with a
// button that reads it again. No text removes the line. A line that held the focus hands it
// to its new Try again, else to the box; it never drops to the page.
function _pickerNote(spec, text, retry) {
  var select = _byId(spec.select);
  if (!select) return;
  var id = spec.select + '-status';
  var note = _byId(id);
  var hadFocus = !!note && note.contains(document.activeElement);
  if (!text) {
    if (note) note.remove();
    _describedBy(select, id, false);
    if (hadFocus) _holdPickerFocus(spec, select);
    return;
  }
  if (!note) {
    note = document.createElement('div');
    note.id = id;
    note.className = 'field-hint picker-status';
    note.setAttribute('role', 'status');
    (select.closest('.flex-row') || select).insertAdjacentElement('afterend', note);
  }
  note.textContent = '';
  var words = document.createElement('span');
  words.className = 'picker-status-text';
  words.textContent = text;
  note.appendChild(words);
  if (retry) {
    var again = document.createElement('button');
    again.type = 'button';
    again.className = 'btn btn-xs btn-ghost picker-retry';
    again.textContent = 'Try again';
    again.addEventListener('click', function () { spec.again(true); });
    note.appendChild(document.createTextNode(' '));
    note.appendChild(again);
    if (hadFocus || _pickerFocusWaits(spec, select)) {
      delete _pickerFocusHeld[spec.name];
      again.focus();
    }
  } else if (hadFocus) {
    _holdPickerFocus(spec, select);
  }
  _describedBy(select, id, true);
}

// The saved store as the box's only choice, selected: shown while the list loads or when it
// could not be read, so the box never holds a value the artist did not pick.
function _keepSavedStore(spec, select, saved, text, retry) {
  _setOptions(select, [{ value: saved, text: spec.savedLabel + saved }]);
  select.value = saved;
  _pickerNote(spec, text, retry);
}

var _pickerRuns = {};
var _pickerUnread = {};  // provider -> why its list could not be read, while the box says so

// True while a provider's store list is due (typed a moment ago) or being read.
function _pickerLoading(p) {
  var select = _byId(p.store);
  return !!_pickerTimers[p.name.toLowerCase()] || !!(select && select.hasAttribute('aria-busy'));
}

// immediate: true (the Refresh and Try again buttons: the provider is asked again), 'shown'
// (the pane opened: a list read a moment ago will do), else a run 800 ms after the last call.
function _runPicker(spec, immediate) {
  if (_pickerTimers[spec.name]) clearTimeout(_pickerTimers[spec.name]);
  var run = function () {
    _pickerTimers[spec.name] = null;
    var select = _byId(spec.select);
    if (!select) return;
    var seq = _pickerRuns[spec.name] = (_pickerRuns[spec.name] || 0) + 1;
    var current = function () { return seq === _pickerRuns[spec.name]; };
    var saved = _savedStore(spec.select);
    var cred = _pickerCredential(spec.cred);
    delete _pickerUnread[spec.name];
    if (cred === null) {
      select.removeAttribute('aria-busy');
      if (saved) _keepSavedStore(spec, select, saved, '', false);
      else { _setOptions(select, [{ value: '', text: spec.tooShort }]); _pickerNote(spec, '', false); }
      return;
    }
    if (saved) _keepSavedStore(spec, select, saved, spec.loading, false);
    else { _setOptions(select, [{ value: '', text: spec.loading }]); _pickerNote(spec, '', false); }
    select.setAttribute('aria-busy', 'true');
    // No list: the saved store stays the box's choice, and the line says why and offers to
    // read the list again.
    var noList = function (why, option, said) {
      if (!current()) return;
      select.removeAttribute('aria-busy');
      // The saved value in full: a narrow box cuts it short.
      var keep = saved ? ' Your saved ' + spec.noun + ' (' + saved + ') stays selected.' : '';
      said = said || 'The ' + spec.vendor + ' ' + spec.noun + ' list could not be read: ' +
        String(why).replace(/[.\s]+$/, '') + '.';
      _pickerUnread[spec.name] = said;
      if (saved) _keepSavedStore(spec, select, saved, said + keep, true);
      else {
        _setOptions(select, [{ value: '', text: option || '- ' + why + ' -' }]);
        _pickerNote(spec, said, true);
      }
    };
    var body = {};
    body[spec.field] = cred;
    if (immediate === true) body.refresh = true;
    fetch(spec.route, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body)
    }).then(function (r) {
      return r.json().catch(function () { return { ok: false, error: 'no readable answer came back' }; });
    }).then(function (d) {
      var list = d && d.ok ? (d[spec.listKey] || []) : [];
      if (!list.length) {
        if (d && d.ok) noList(spec.none, '', spec.vendor + ' lists no ' + spec.noun + 's for this key.');
        else noList(replyError(d, 'no answer'));
        return;
      }
      if (!current()) return;
      select.removeAttribute('aria-busy');
      _pickerNote(spec, '', false);
      delete _pickerFocusHeld[spec.name];  // the loaded box keeps the focus it holds
      spec.fill(select, list, spec);
      wizardData[spec.select] = select.value;
      _syncProviderCards();
    }).catch(function () {
      noList('the panel could not be reached', spec.netFail);
    });
  };
  if (immediate === true || immediate === 'shown') run();
  else _pickerTimers[spec.name] = setTimeout(run, 800);
}

// After a list is read: a saved store that is not in it stays selected (named as saved) until
// the artist picks another; with nothing saved, settings mode shows no store as chosen, since
// only a store the artist picks is saved there.
// The line under the box says so in full, which a narrow box cuts short, until another store
// is picked.
function _withSaved(select, options, spec) {
  var working = _savedStore(select.id);
  var listed = function (v) { return options.some(function (o) { return o.value === v; }); };
  var missing = working && !listed(working);
  if (missing) {
    options.unshift({ value: working, text: spec.savedLabel + working + ' (not in this list)' });
  } else if (!working && _inSettingsMode() && !listed('')) {
    options.unshift({ value: '', text: '- choose a ' + spec.noun + ' -' });
  }
  _setOptions(select, options);
  select._missingSaved = missing ? working : '';
  if (missing) {
    _pickerNote(spec, 'Your saved ' + spec.noun + ' (' + working + ') is not in ' + spec.vendor + '\'s list for this ' +
      spec.credWord + '. Pick one of the listed ' + spec.noun + 's, or keep it if you know it is right.', false);
    if (!select._missingWatch) {
      select._missingWatch = true;
      select.addEventListener('change', function () {
        if (select._missingSaved && select.value !== select._missingSaved) {
          select._missingSaved = '';
          _pickerNote(spec, '', false);
        }
      });
    }
  }
  return working;
}

function _fillSimple(select, list, spec) {
  var working = _withSaved(select, list.map(function (s) {
    return { value: String(s.id), text: s.name ? String(s.name) : String(s.id) };
  }), spec);
  if (working) select.value = working;
  else if (!_inSettingsMode() && list.length === 1) select.value = String(list[0].id);
}

function gelatoStorePicker(immediate) {
  _runPicker({ name: 'gelato', vendor: 'Gelato', noun: 'store', cred: 'GELATO_API_KEY', select: 'GELATO_STORE_ID',
    route: '/api/gelato-stores', field: 'api_key', listKey: 'stores', tooShort: '- enter API key to load stores -',
    loading: 'Loading stores…', none: 'No stores found', netFail: '- Error loading stores -', fill: _fillSimple,
    savedLabel: 'Saved store ', credWord: 'API key', again: gelatoStorePicker }, immediate);
}

function printifyShopPicker(immediate) {
  _runPicker({ name: 'printify', vendor: 'Printify', noun: 'shop', cred: 'PRINTIFY_API_KEY', select: 'PRINTIFY_SHOP_ID',
    route: '/api/printify-shops', field: 'token', listKey: 'shops', tooShort: '(enter API token to load shops)',
    loading: 'Loading shops…', none: 'No shops found', netFail: '- Error loading shops -', fill: _fillSimple,
    savedLabel: 'Saved shop ', credWord: 'API token', again: printifyShopPicker }, immediate);
}

var _PF_STORE_HINT = ' In your Printful dashboard open Stores, then Add Store, and choose Manual Order / API.';

function _fillPrintful(select, list, spec) {
  var api = list.filter(function (s) { return s.is_api; });
  var other = list.filter(function (s) { return !s.is_api; });
  var options = [];
  if (!api.length) options.push({ value: '', text: '- No API stores found (see hint below) -' });
  api.forEach(function (s) { options.push({ value: String(s.id), text: (s.name || s.id) + ' (API ✓)' }); });
  other.forEach(function (s) {
    options.push({ value: String(s.id), text: (s.name || s.id) + ' (' + (s.type || '') + ' - not compatible)', disabled: true });
  });
  var working = _withSaved(select, options, spec);
  if (!working) select.value = api.length && !_inSettingsMode() ? String(api[0].id) : '';
  else select.value = working;
  if (!api.length) {
    toast('None of your Printful stores are API-compatible.' + _PF_STORE_HINT, 'err');
    return;
  }
  var chosen = list.filter(function (s) { return String(s.id) === select.value; })[0];
  if (chosen && !chosen.is_api) {
    toast('This Printful store is connected to ' + (chosen.type || 'another platform') +
      '. Tovrane requires a Manual Order / API store.' + _PF_STORE_HINT, 'err');
  }
}

function printfulStorePicker(immediate) {
  _runPicker({ name: 'printful', vendor: 'Printful', noun: 'store', cred: 'PRINTFUL_TOKEN', select: 'PRINTFUL_STORE_ID',
    route: '/api/printful-stores', field: 'token', listKey: 'stores', tooShort: '(enter API token to load stores)',
    loading: 'Loading stores…', none: 'No stores found', netFail: '- Error loading stores -', fill: _fillPrintful,
    savedLabel: 'Saved store ', credWord: 'API token', again: printfulStorePicker }, immediate);
}

/* ---- Clipboard key detection -------------------------------------------- */

var KEY_PATTERNS = [
  { re: /^sk-ant-[A-Za-z0-9_-]{20,}$/, field: 'ANTHROPIC_API_KEY', label: 'Anthropic' },
  { re: /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/, field: 'GELATO_API_KEY', label: 'Gelato' },
  { re: /^shpat_[0-9a-fA-F]{32,}$/, field: 'SHOPIFY_ACCESS_TOKEN', label: 'Shopify' },
  { re: /^(?:pk_live|pk_test)_[A-Za-z0-9]{20,}$/, field: 'PRINTFUL_TOKEN', label: 'Printful' },
  { re: /^[A-Za-z0-9_-]{60,}$/, field: 'PRINTIFY_API_KEY', label: 'Printify' },
  { re: /^[0-9]{12,}$/, field: 'B2_KEY_ID', label: 'Backblaze Key ID' },
  { re: /^[A-Za-z0-9]{31}$/, field: 'B2_APP_KEY', label: 'Backblaze App Key' }
];
var _clipTimer = null;
var _clipLast = '';
var _clipDismissed = {};

function _clipboardForPane(id) {
  if (CLIPBOARD_STEPS.indexOf(Number(id)) !== -1 && !_inSettingsMode()) _startClipboard();
  else _stopClipboard();
}

function _startClipboard() {
  if ((_clipTimer && _clipTimer.live) || !navigator.clipboard || typeof navigator.clipboard.readText !== 'function') return;
  _clipTimer = pageInterval(_pollClipboard, 2000, null, 'setup');
}

function _stopClipboard() {
  stopPageTimer(_clipTimer);
  _clipTimer = null;
}

function _visible(el) { return !!el && el.offsetParent !== null; }

function _pollClipboard() {
  var read;
  try { read = navigator.clipboard.readText(); } catch (e) { _stopClipboard(); return; }
  Promise.resolve(read).then(function (text) {
    text = String(text || '').trim();
    if (!text || text === _clipLast) return;
    _clipLast = text;
    for (var i = 0; i < KEY_PATTERNS.length; i++) {
      var p = KEY_PATTERNS[i];
      var el = _byId(p.field);
      if (!el || !_visible(el) || _fieldHasValue(p.field) || !p.re.test(text)) continue;
      if (_clipDismissed[p.field + '\n' + text]) return;
      _offerClipboard(p, text);
      return;
    }
  }).catch(function () { _stopClipboard(); });
}

function _offerClipboard(p, text) {
  var old = _byId('clipboard-offer');
  if (old) old.remove();
  var box = document.createElement('div');
  box.id = 'clipboard-offer';
  box.className = 'clipboard-offer';
  box.setAttribute('role', 'dialog');
  var msg = document.createElement('div');
  msg.textContent = 'Detected a ' + p.label + ' key - use it?';
  var yes = document.createElement('button');
  yes.type = 'button';
  yes.className = 'btn btn-primary btn-xs';
  yes.textContent = 'Yes, fill it';
  var no = document.createElement('button');
  no.type = 'button';
  no.className = 'btn btn-ghost btn-xs';
  no.textContent = 'Dismiss';
  yes.addEventListener('click', function () {
    var el = _byId(p.field);
    if (el) {
      el.value = text;
      el.dispatchEvent(new Event('input', { bubbles: true }));
    }
    toast(p.field.replace(/_/g, ' ') + ' filled automatically', 'ok');
    box.remove();
    _stopClipboard();
  });
  no.addEventListener('click', function () {
    _clipDismissed[p.field + '\n' + text] = true;
    box.remove();
  });
  var row = document.createElement('div');
  row.className = 'flex-row mt-8';
  row.appendChild(yes);
  row.appendChild(no);
  box.appendChild(msg);
  box.appendChild(row);
  document.body.appendChild(box);
}

/* ---- Social ------------------------------------------------------------- */

var SOCIAL_FIELDS = {
  instagram: ['token', 'user_id', 'page_id'],
  pinterest: ['token', 'board_id'],
  facebook: ['token', 'page_id'],
  threads: ['token', 'user_id'],
  bluesky: ['handle', 'app_password']
};

function _collectSocialConfig() {
  var out = {};
  var stored = (wizardData.social && wizardData.social.platforms) || {};
  Object.keys(SOCIAL_FIELDS).forEach(function (platform) {
    var box = _byId('social_' + platform + '_enabled');
    if (!box) return;
    var entry = { enabled: !!box.checked };
    var prev = stored[platform] || {};
    SOCIAL_FIELDS[platform].forEach(function (f) {
      var el = _byId('social_' + platform + '_' + f);
      if (!el) return;
      var v = String(el.value || '').trim();
      // An untouched stored secret travels as its mask, which the save route resolves to the
      // stored value; a typed one replaces it.
      if (!v && el.type === 'password' && _isMaskedSecret(String(prev[f] || ''))) v = prev[f];
      entry[f] = v;
    });
    out[platform] = entry;
  });
  return out;
}

function _mergedSocial() {
  var social = {};
  var stored = wizardData.social || {};
  Object.keys(stored).forEach(function (k) { social[k] = stored[k]; });
  var platforms = {};
  var storedPlatforms = stored.platforms || {};
  Object.keys(storedPlatforms).forEach(function (k) { platforms[k] = storedPlatforms[k]; });
  var collected = _collectSocialConfig();
  Object.keys(collected).forEach(function (platform) {
    var merged = {};
    var prev = storedPlatforms[platform] || {};
    Object.keys(prev).forEach(function (k) { merged[k] = prev[k]; });
    Object.keys(collected[platform]).forEach(function (k) { merged[k] = collected[platform][k]; });
    platforms[platform] = merged;
  });
  social.enabled = true;
  social.platforms = platforms;
  return social;
}

function _collectSocialInto() {
  wizardData.social = _mergedSocial();
  _socialCollected = true;
}

function _applySocialToFields() {
  var platforms = (wizardData.social && wizardData.social.platforms) || {};
  Object.keys(SOCIAL_FIELDS).forEach(function (platform) {
    var stored = platforms[platform];
    if (!stored) return;
    var box = _byId('social_' + platform + '_enabled');
    if (box && typeof stored.enabled === 'boolean') box.checked = stored.enabled;
    SOCIAL_FIELDS[platform].forEach(function (f) {
      var el = _byId('social_' + platform + '_' + f);
      var v = stored[f];
      if (!el || v === undefined || v === null || _isMaskedSecret(String(v)) || !String(v).trim()) return;
      el.value = String(v);
    });
  });
}

/* ---- Copy pane ---------------------------------------------------------- */

function mergeVoiceIntoAI() {
  var from = _byId('step-5');
  var to = _byId('step-4');
  if (!from || !to) return;
  var anchor = _byId('exif-card');
  if (!anchor || anchor.parentNode !== to) {
    var rows = to.querySelectorAll('.wizard-nav');
    anchor = rows.length ? rows[rows.length - 1] : null;
  }
  while (from.firstChild) to.insertBefore(from.firstChild, anchor);
  from.remove();
  // The voice sources come first among the voice cards.
  var sources = _byId('step5-voice-sources');
  var trainer = _byId('refine-voice-card');
  if (sources && trainer && trainer.parentNode === to) to.insertBefore(sources, trainer);
}

function mergeVoiceTrainerIntoRefine() {
  var from = _byId('voice-trainer-content');
  var to = _byId('refine-trainer-target');
  if (from && to) {
    while (from.firstChild) to.appendChild(from.firstChild);
  }
  var page = _byId('page-voice');
  if (!page) return;
  var asked = page.classList.contains('active');
  page.remove();
  // The trainer lives in the Copy pane now: an address that asks for the voice page
  // (/?page=voice) opens that pane.
  if (asked) _openCopyPaneForVoice();
}

function _openCopyPaneForVoice() {
  if (TOVRANE_BOOT.setup_wizard_complete) {
    _navToSettingsStep(4);
  } else {
    showPage('setup');
    if (_stepPos(4) <= _getMaxReachedIdx()) _lsSet(_STEP_KEY, 4);
  }
}

function _aiOn() {
  var box = _byId('ANTHROPIC_ENABLED');
  return box ? !!box.checked : true;
}

function toggleAnthropicCard() {
  var on = _aiOn();
  var toggle = function (id, show) { var el = _byId(id); if (el) el.classList.toggle('is-hidden', !show); };
  toggle('ai-key-inline', on);
  toggle('ai-no-pane', !on);
  toggle('step5-voice-sources', on);
  toggle('refine-voice-card', on);
  if (!on) toggle('copy-rules-card', false);
  // Generating rules needs the model: without it the card is not offered.
  var gen = _byId('step6-ai-assist');
  if (gen) gen.classList.toggle('is-hidden', !on);
  var yes = _byId('AI_CHOICE_YES');
  var no = _byId('AI_CHOICE_NO');
  if (yes) yes.checked = on;
  if (no) no.checked = !on;
  wizardData.ANTHROPIC_ENABLED = on;
}

// The shipping monitor's Gelato draft-order opt-in saves itself when ticked or cleared.
function shippingDraftFallbackSave(box) {
  if (!box) return;
  saveEditedField(box, function () { return { SHIPPING_GELATO_DRAFT_FALLBACK: !!box.checked }; });
}

function aiChoiceSwitch(choice) {
  var box = _byId('ANTHROPIC_ENABLED');
  if (box) box.checked = choice === 'yes';
  toggleAnthropicCard();
  if (_inSettingsMode()) {
    saveSettings(function () {
      var box = _byId('ANTHROPIC_ENABLED');
      return { ANTHROPIC_ENABLED: box ? !!box.checked : choice === 'yes' };
    }, [_byId(choice === 'yes' ? 'AI_CHOICE_YES' : 'AI_CHOICE_NO')]);
  }
}

function voiceTabSwitch(btn) {
  if (!btn) return;
  var holder = btn.closest('#step5-voice-sources') || document;
  Array.prototype.forEach.call(holder.querySelectorAll('.voice-tab'), function (tab) {
    var on = tab === btn;
    tab.classList.toggle('active', on);
    tab.setAttribute('aria-selected', on ? 'true' : 'false');
    tab.setAttribute('tabindex', on ? '0' : '-1');
  });
  Array.prototype.forEach.call(holder.querySelectorAll('.voice-tab-pane'), function (el) {
    el.classList.remove('active');
  });
  var pane = _byId(btn.getAttribute('data-tab'));
  if (pane) pane.classList.add('active');
}

// The voice source tabs answer the arrow keys, Home and End like any tab strip: the
// focused tab moves and is shown at once.
function _initVoiceTabs() {
  var list = document.querySelector('#step5-voice-sources [role="tablist"]');
  if (!list) return;
  list.addEventListener('keydown', function (ev) {
    var tabs = Array.prototype.slice.call(list.querySelectorAll('[role="tab"]'));
    var at = tabs.indexOf(document.activeElement);
    if (at < 0) return;
    var to = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: tabs.length - 1 }[ev.key];
    if (to === undefined) return;
    ev.preventDefault();
    var tab = tabs[(to + tabs.length) % tabs.length];
    voiceTabSwitch(tab);
    tab.focus();
  });
}

var _RULE_KEYS = ['copy_voice_rules', 'copy_content_rules', 'copy_examples', 'copy_never_use', 'copy_never_mention'];

function step5ShowPreview(rules) {
  var first = null;
  _RULE_KEYS.forEach(function (k) {
    var v = rules ? rules[k] : undefined;
    if (Array.isArray(v)) v = v.map(function (x) { return String(x); }).join('\n');
    if (v === undefined || v === null || !String(v).trim()) return;
    v = String(v);
    var el = _byId(k);
    if (el) {
      el.value = v;
      el.dispatchEvent(new Event('input', { bubbles: true }));
      if (!first) first = el;
    }
    wizardData[k] = v;
  });
  if (first) {
    _show(_byId('copy-rules-card'));
    if (first.type !== 'hidden' && first.scrollIntoView) first.scrollIntoView({ behavior: 'smooth', block: 'center' });
  }
  _saveQuietly();
}

var _ZONE_IDLE = null;

function _zoneBusy(zone, name) {
  if (_ZONE_IDLE === null) _ZONE_IDLE = zone.innerHTML;
  zone.innerHTML = '';
  var spin = document.createElement('span');
  spin.className = 'spinner';
  var text = document.createElement('div');
  text.textContent = 'Analyzing ' + name + '...';
  // The zone keeps a name while it works: its label points at the text shown now.
  var labelledBy = zone.getAttribute('aria-labelledby');
  if (labelledBy) text.id = labelledBy;
  zone.setAttribute('aria-busy', 'true');
  zone.appendChild(spin);
  zone.appendChild(text);
}

function _zoneIdle(zone) {
  zone.removeAttribute('aria-busy');
  if (_ZONE_IDLE !== null) zone.innerHTML = _ZONE_IDLE;
}

function _step5DragOver() { this.classList.add('drag-over'); }
function _step5DragLeave() { this.classList.remove('drag-over'); }
function _step5Drop(ev) {
  this.classList.remove('drag-over');
  var input = _byId('step5-upload-input');
  if (!input || !ev.dataTransfer || !ev.dataTransfer.files || !ev.dataTransfer.files.length) return;
  try { input.files = ev.dataTransfer.files; } catch (e) { /* read-only in old browsers */ }
  step5DocUpload(input, ev.dataTransfer.files);
}

function step5DocUpload(input, dropped) {
  var files = dropped || (input && input.files);
  if (!files || !files.length) return;
  var file = files[0];
  var zone = _byId('step5-upload-zone');
  var status = _byId('step5-upload-status');
  var isCsv = /\.csv$/i.test(file.name);
  if (zone) _zoneBusy(zone, file.name);
  if (status) status.textContent = 'Reading document...';
  var form = new FormData();
  form.append(isCsv ? 'file' : 'files', file);
  fetch(isCsv ? '/api/voice/reddit-export-analyze' : '/api/voice/document-analyze', { method: 'POST', body: form })
    .then(function (r) { return r.json(); })
    .then(function (d) {
      if (zone) _zoneIdle(zone);
      if (d && d.ok && d.rules) {
        step5ShowPreview(d.rules);
        if (status) status.textContent = '✓ Voice profile applied from ' + file.name + ' — review the fields below';
      } else {
        if (status) status.textContent = '';
        toast(replyError(d, isCsv ? 'Failed to analyze Reddit export' : 'Failed to analyze document'), 'err');
      }
    })
    .catch(function (e) {
      if (zone) _zoneIdle(zone);
      if (status) status.textContent = '';
      toast('Error: ' + (e && e.message ? e.message : e), 'err');
    })
    .then(function () { if (input) { try { input.value = ''; } catch (e) { /* ignored */ } } });
}

function step5WebsiteAnalyze() {
  var url = _val('qs_website_url');
  if (!url) { toast('Enter a website URL', 'err'); return; }
  if (!/^https?:\/\//i.test(url)) url = 'https:' + '//' + url;  // the scheme the artist left out
  var btn = _byId('step5-website-btn');
  var status = _byId('step5-website-status');
  var idle = function () { if (btn) { btn.disabled = false; btn.textContent = 'Analyze Voice'; } };
  if (btn) { btn.disabled = true; btn.textContent = 'Analyzing...'; }
  if (status) status.textContent = 'Reading website...';
  fetch('/api/voice/website-analyze', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ url: url })
  }).then(function (r) { return r.json(); }).then(function (d) {
    idle();
    if (d && d.ok && d.rules) {
      step5ShowPreview(d.rules);
      if (status) status.textContent = '✓ Voice profile applied — review the fields below';
    } else {
      if (status) status.textContent = '';
      toast(replyError(d, 'Failed to analyze website'), 'err');
    }
  }).catch(function (e) {
    idle();
    toast('Error: ' + (e && e.message ? e.message : e), 'err');
    if (status) status.textContent = '';
  });
}

function usePrefillUrl(targetId, value) {
  var el = _byId(targetId);
  if (!el) return;
  el.value = String(value || '');
  el.focus();
  el.dispatchEvent(new Event('input', { bubbles: true }));
}

var _COPY_TEXT_FIELDS = ['artist_name', 'store_name', 'artwork_type', 'store_base_tags', 'copy_voice_rules',
  'copy_content_rules', 'copy_examples', 'copy_never_use', 'copy_never_mention'];
var _copySaveTimer = null;

var _copySaveFields = [];

// Each field left goes into wizardData; one save of it follows 800 ms after the last.
// A failed save is said beside every field of that save, with a way to try again.
function _attachCopyBlurSavers() {
  _COPY_TEXT_FIELDS.forEach(function (id) {
    var el = _byId(id);
    if (!el) return;
    el.addEventListener('blur', function () {
      wizardData[id] = el.value;
      // Only a field the artist changed is saved; its save note offers to try again.
      if (!_fieldEdited(el)) return;
      el._edited = false;
      if (_copySaveFields.indexOf(el) === -1) _copySaveFields.push(el);
      if (_copySaveTimer) clearTimeout(_copySaveTimer);
      _copySaveTimer = setTimeout(function () {
        _copySaveTimer = null;
        var fields = _copySaveFields;
        _copySaveFields = [];
        saveSettings(function () { return wizardData; }, fields, true);
      }, 800);
    });
  });
}

function _collectCopy() {
  var box = _byId('ANTHROPIC_ENABLED');
  if (box) wizardData.ANTHROPIC_ENABLED = !!box.checked;
  var typed = _typedSecret('ANTHROPIC_API_KEY');
  if (typed) wizardData.ANTHROPIC_API_KEY = typed;
  var exif = _byId('EXIF_MODE');
  if (exif) wizardData.exif_mode = exif.value;
  var modes = ['title_mode', 'description_mode', 'seo_title_mode', 'seo_description_mode', 'alt_text_mode'];
  var anyAi = modes.some(function (m) { return !wizardData[m] || wizardData[m] === 'ai'; });
  if (wizardData.ANTHROPIC_ENABLED !== false && !_fieldHasValue('ANTHROPIC_API_KEY') && anyAi) {
    return 'Enter an Anthropic API key, or pick "No, I will write my own copy". Every copy mode is still set to AI-generated.';
  }
  return '';
}

/* ---- Finish ------------------------------------------------------------- */

function finishSetup() {
  var problem = _collectCopy();
  if (problem) { toast(problem, 'err'); return; }
  refreshCredentialsFromDOM();
  if (_tplLoaded('tpl-rows-wizard')) wizardData.templates = _collectTplRows('tpl-rows-wizard');
  else delete wizardData.templates;
  var jobs = [];
  var labels = [];
  var pfSection = _byId('wizard-pf-card');
  var pySection = _byId('wizard-py-card');
  if (pfSection && !pfSection.classList.contains('is-hidden')) {
    jobs.push(savePrintfulTemplatesFrom('pf-tpl-rows-wizard'));
    labels.push('Printful templates');
  }
  if (pySection && !pySection.classList.contains('is-hidden')) {
    jobs.push(savePrintifyTemplatesFrom('py-tpl-rows-wizard'));
    labels.push('Printify blueprints');
  }
  Promise.all(jobs).then(function (results) {
    // A template list that could not be written stops Finish: setup is not complete while the
    // rows the artist chose exist only on this page. (A list this view never loaded is left as
    // it is stored.)
    var failed = [];
    results.forEach(function (r, i) {
      if (r && r.ok === false && !r.skipped) failed.push(labels[i] + ' not saved: ' + (r.error || 'Save failed'));
    });
    if (failed.length) return { ok: false, error: failed.join(' · ') };
    return _postWizardData().then(function (r) { return r.json(); });
  }).then(function (d) {
    if (!d || d.ok === false) { toast((d && d.error) || 'Save failed', 'err'); return; }
    if (d.configured === false) {
      var reasons = Array.isArray(d.reasons) && d.reasons.length ? d.reasons.join(' · ')
        : 'check all required fields are filled';
      toast('Setup incomplete - ' + reasons, 'err');
      return;
    }
    // The settings are saved; setup counts as complete only once that mark is written too.
    return fetch('/api/setup/complete', { method: 'POST' }).then(function (r) {
      return r.json().catch(function () { return {}; }).then(function (c) {
        if (!r.ok || !c || c.ok !== true) throw new Error((c && c.error) || ('HTTP ' + r.status));
      });
    }).then(function () {
      _lsDel(_STEP_KEY);
      _lsDel(_MAX_KEY);
      _lsDel('tovrane-current-page');
      toast('Setup complete!', 'ok');
      setTimeout(function () { window.location.href = '/'; }, 700);
    });
  }).catch(function (e) {
    toast('Save failed: ' + (e && e.message ? e.message : e), 'err');
  });
}

/* ---- Analysis rules ----------------------------------------------------- */

var _step6Suggestions = null;
var _ANALYSIS_KEYS = ['analysis_context', 'analysis_classification_label', 'analysis_classification_key',
  'analysis_classification_values', 'analysis_geometry', 'analysis_color_rules', 'analysis_color_banned',
  'analysis_stats', 'analysis_stats_example'];

function _hasApiKey() { return _fieldHasValue('ANTHROPIC_API_KEY'); }

function step6SkipAI() { _hide(_byId('step6-ai-assist')); }
function step6DismissPreview() { _hide(_byId('step6-ai-preview')); }

function step6GenerateAnalysisRules() {
  if (!_hasApiKey()) { toast('Add your Anthropic API key in the AI step first', 'err'); return; }
  var btn = _byId('step6-generate-btn');
  var status = _byId('step6-status');
  var idle = function () { if (btn) { btn.disabled = false; btn.textContent = 'Generate Rules'; } };
  if (btn) { btn.disabled = true; btn.textContent = 'Generating...'; }
  if (status) status.textContent = '';
  var type = String(wizardData.artwork_type || _val('artwork_type') || '').trim();
  var medium = String(wizardData.artwork_medium || _val('artwork_medium') || '');
  if (!type) { toast('Fill in your artwork type in Step 5 first', 'err'); idle(); return; }
  fetch('/api/wizard/generate-analysis-rules', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ artwork_type: type, artwork_medium: medium })
  }).then(function (r) { return r.json(); }).then(function (d) {
    idle();
    if (!d || d.ok === false) { toast('Generation failed: ' + replyError(d), 'err'); return; }
    _step6Suggestions = d.rules || {};
    var rows = _byId('step6-preview-rows');
    if (rows) {
      rows.innerHTML = '';
      [['Context', 'analysis_context'], ['Classification', 'analysis_classification_label'],
        ['Categories', 'analysis_classification_values'], ['Definitions', 'analysis_geometry'],
        ['Color Rules', 'analysis_color_rules'], ['Banned Colors', 'analysis_color_banned'],
        ['Stats', 'analysis_stats']].forEach(function (pair) {
        var v = _step6Suggestions[pair[1]];
        var row = document.createElement('div');
        row.className = 'step6-preview-row';
        var label = document.createElement('b');
        label.textContent = pair[0] + ': ';
        var value = document.createElement('span');
        value.textContent = v === undefined || v === null || String(v) === '' ? '(empty)' : String(v);
        row.appendChild(label);
        row.appendChild(value);
        rows.appendChild(row);
      });
    }
    _show(_byId('step6-ai-preview'));
    if (status) { status.textContent = '✓'; setTimeout(function () { status.textContent = ''; }, 3000); }
  }).catch(function (e) {
    idle();
    toast('Error: ' + (e && e.message ? e.message : e), 'err');
  });
}

function step6AcceptSuggestions() {
  var s = _step6Suggestions || {};
  _ANALYSIS_KEYS.forEach(function (k) {
    var v = s[k];
    if (v === undefined || v === null || String(v) === '') return;
    var el = _byId(k);
    if (el) el.value = String(v);
    wizardData[k] = String(v);
  });
  _hide(_byId('step6-ai-preview'));
  toast('Analysis rules applied - scroll down to review and edit', 'ok');
}

// Settings mode: the analysis-rules fields and the social block save themselves on blur.
document.addEventListener('blur', function (ev) {
  if (!_inSettingsMode()) return;
  var el = ev.target;
  if (!el || !el.id || !el.closest) return;
  var body = null;
  if (el.closest('#settings-analysis-section') && _ANALYSIS_KEYS.indexOf(el.id) !== -1) {
    body = {};
    body[el.id] = String(el.value || '');
    if (el.id === 'analysis_classification_label') body.analysis_classification_key = _val('analysis_classification_key');
  } else if (el.hasAttribute('data-social')) {
    _collectSocialInto();
    body = { social: wizardData.social };
  }
  if (!body || !_fieldEdited(el)) return;
  saveEditedField(el, body);
}, true);

/* ---- Load --------------------------------------------------------------- */

function _restoreWizard() {
  _restoringWizard = true;
  try {
    _restoreWizardSteps();
  } finally {
    _restoringWizard = false;
  }
}

function _restoreWizardSteps() {
  _markSavedFields();
  _watchCredFields();
  _initVoiceTabs();
  mergeVoiceIntoAI();
  mergeVoiceTrainerIntoRefine();
  _syncProviderCards();
  ['GELATO_API_KEY', 'GELATO_STORE_ID', 'PRINTFUL_TOKEN', 'PRINTFUL_STORE_ID', 'PRINTIFY_API_KEY', 'PRINTIFY_SHOP_ID']
    .forEach(function (id) {
      var el = _byId(id);
      if (!el) return;
      el.addEventListener('input', _syncProviderCards);
      el.addEventListener('change', _syncProviderCards);
    });
  if (/(^|[?&])fresh=1(&|$)/.test(window.location.search.slice(1))) {
    _lsDel(_STEP_KEY);
    _lsDel(_MAX_KEY);
    _lsDel('tovrane-current-page');
  }
  var pre = _byId('step-preflight');
  var strip = _byId('wizard-steps-nav');
  var preShown = function () { return !!pre && pre.classList.contains('active'); };
  var stored = _lsGet(_STEP_KEY);
  var complete = !!TOVRANE_BOOT.setup_wizard_complete;
  if (complete) {
    // The panes are settings sections now: show the remembered one (or Storefront).
    if (!document.querySelector('#page-setup .wizard-pane.active')) navToStep(stored !== null && _byId('step-' + stored) ? stored : 0);
  } else if (stored === null || stored === '') {
    var anyShown = document.querySelector('#page-setup .wizard-pane.active');
    if (!anyShown && !preShown()) {
      _setMaxReachedIdx(0);
      navToStep(0);
    }
  } else {
    if (pre) pre.classList.remove('active');
    _show(strip);
    var pos = _stepPos(stored);
    if (pos >= 0) _setMaxReachedIdx(pos);
    navToStep(stored);
    setTimeout(function () {
      if (!document.querySelector('#page-setup .wizard-pane.active')) {
        _lsDel(_STEP_KEY);
        if (pre) pre.classList.add('active');
        _hide(strip);
        console.warn('[tovrane] saved wizard step pointed at a missing pane; restored preflight');
      }
    }, 0);
  }
  ['GELATO_ENABLED', 'PRINTFUL_ENABLED', 'PRINTIFY_ENABLED'].forEach(function (k) {
    var box = _byId(k);
    if (box) { box.checked = wizardData[k] !== false && wizardData[k] !== 'false'; toggleServiceCard(k); }
  });
  if (!_aiOn() || wizardData.ANTHROPIC_ENABLED === false) {
    var ai = _byId('ANTHROPIC_ENABLED');
    if (ai) ai.checked = false;
    toggleAnthropicCard();
  }
  onStorageBackendChange();
  _consumeShopifyReturn();
  if (strip) {
    var storedPos = _stepPos(_lsGet(_STEP_KEY));
    if (storedPos >= 0) _setMaxReachedIdx(storedPos);
    if (preShown()) _renderWizardTabs(-1);
    else {
      var activeTab = strip.querySelector('.wizard-step-tab.active');
      _renderWizardTabs(activeTab ? activeTab.getAttribute('data-step') : WIZARD_STEP_ORDER[0]);
    }
  }
  _attachCopyBlurSavers();
  var echo = _byId('step6-artwork-echo');
  var typeNow = _val('artwork_type');
  if (echo && typeNow) echo.textContent = typeNow;
  var gen = _byId('step6-generate-btn');
  if (gen) gen.disabled = !_hasApiKey();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', _restoreWizard);
else _restoreWizard();
