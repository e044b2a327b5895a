/* Product templates: the Gelato row editor, the Printful and Printify editors (summary rows
   and their add/edit modals), the Templates page's saves, its unsaved-changes dialog and the
   provider cost comparison. The editors are components: the setup wizard's Printers pane
   places them in its own containers. */

var _tplDirty = false;
var _tplWatching = false;
var _tplLoadedLists = {};
var _pfModalState = null;
var _pyModalState = null;
var UUID_RE = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;

function _tplEl(id) { return document.getElementById(id); }
function _errText(e) { return e && e.message ? e.message : String(e); }

function _debounce(fn, ms) {
  var timer = null;
  return function () {
    var self = this;
    var args = arguments;
    if (timer) clearTimeout(timer);
    timer = setTimeout(function () { timer = null; fn.apply(self, args); }, ms);
  };
}

// True when this page view read the container's list from the server: only such a list may
// be saved back, so a failed read never becomes an empty list over the stored one.
function _tplLoaded(containerId) { return !!_tplLoadedLists[containerId]; }

function _getJson(url) {
  return fetch(url).then(function (r) {
    return r.json().then(function (d) { return { ok: r.ok, data: d }; });
  });
}

function _postJson(url, body) {
  return fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body)
  }).then(function (r) {
    return r.json().then(function (d) { return { ok: r.ok, data: d }; }, function () { return { ok: false, data: {} }; });
  });
}

// The catalogue routes read the provider credentials from the saved settings: in the setup
// wizard the artist has only typed them so far, so they are saved before a look-up.
function _credentialsReady(containerId) {
  if (/-wizard$/.test(String(containerId || '')) && typeof window._saveTypedCredentials === 'function') {
    return window._saveTypedCredentials();
  }
  return Promise.resolve();
}

/* ---- Gelato rows ------------------------------------------------------- */

function loadTemplates(containerId) {
  var id = containerId || 'tpl-rows-main';
  if (!_tplEl(id)) return Promise.resolve();
  return _getJson('/api/templates').then(function (res) {
    if (!res.ok || !Array.isArray(res.data)) throw new Error((res.data && res.data.error) || 'read failed');
    if (res.data.length) _tplData = res.data;
    _tplLoadedLists[id] = true;
    _renderTplRows(id, _tplData);
  }).catch(function (e) {
    if (_tplData && _tplData.length) {
      _tplLoadedLists[id] = true;
      _renderTplRows(id, _tplData);
    } else {
      toast('Could not load your Gelato templates: ' + _errText(e), 'err');
    }
  });
}

function _tplRowHtml(t) {
  t = t || {};
  var enabled = t.enabled !== false;
  // The cell labels show only on a narrow screen, where the row stacks and the heading row is
  // hidden; the fields carry their names for assistive technology themselves.
  return '<span class="tpl-cell-label" aria-hidden="true">Name</span>' +
    '<input type="text" class="cfg-control tpl-name" placeholder="Label, e.g. fine-art-poster" ' +
    'title="Internal name, used in logs, tags, and Shopify title fallback" aria-label="Name" value="' + escHtml(t.name || '') + '">' +
    '<span class="tpl-cell-label" aria-hidden="true">Template ID</span>' +
    '<span class="tpl-id-wrap"><input type="text" class="cfg-control tpl-gelato-id" placeholder="UUID" ' +
    'title="Gelato template UUID. Copy it from the template edit URL." aria-label="Template ID" value="' +
    escHtml(t.gelato_id || '') + '"><span class="tpl-id-status"></span></span>' +
    '<label class="tpl-active"><input type="checkbox" class="tpl-enabled"' + (enabled ? ' checked' : '') + '> Active</label>' +
    '<button type="button" class="btn btn-danger btn-xs" data-action="_removeTplRow" title="Remove row">Remove</button>' +
    '<input type="hidden" class="tpl-shopify-title" value="' + escHtml(t.shopify_title || '') + '">' +
    '<input type="hidden" class="tpl-type" value="' + escHtml(t.type || 'wall-art') + '">';
}

function _appendTplRow(container, t) {
  var row = document.createElement('div');
  row.className = 'tpl-row tpl-row-dynamic';
  row.innerHTML = _tplRowHtml(t);
  var idField = row.querySelector('.tpl-gelato-id');
  idField.addEventListener('input', _debounce(function () { _lookupGelatoTemplate(row); }, 500));
  container.appendChild(row);
  return row;
}

function _renderTplRows(containerId, list) {
  var container = _tplEl(containerId);
  if (!container) return;
  container.innerHTML = '';
  var head = document.createElement('div');
  head.className = 'tpl-row tpl-row-head';
  ['Name', 'Template ID', 'Status'].forEach(function (label) {
    var s = document.createElement('span');
    s.textContent = label;
    head.appendChild(s);
  });
  container.appendChild(head);
  var entries = Array.isArray(list) && list.length ? list : [null];
  entries.forEach(function (t) { _appendTplRow(container, t); });
}

function addTplRow(containerId) {
  var container = _tplEl(containerId);
  if (!container) return;
  if (!container.querySelector('.tpl-row-head')) _renderTplRows(containerId, []);
  else _appendTplRow(container, { type: 'wall-art', enabled: true });
}

function _collectTplRows(containerId) {
  var container = _tplEl(containerId);
  if (!container) return [];
  var out = [];
  Array.prototype.forEach.call(container.querySelectorAll('.tpl-row-dynamic'), function (row) {
    var idEl = row.querySelector('.tpl-gelato-id');
    if (!idEl) return;
    var gid = String(idEl.value || '').trim();
    if (!gid) return;
    var name = String(row.querySelector('.tpl-name').value || '').trim();
    out.push({
      name: name || gid,
      shopify_title: row.querySelector('.tpl-shopify-title').value || '',
      gelato_id: gid,
      type: row.querySelector('.tpl-type').value || 'wall-art',
      enabled: !!row.querySelector('.tpl-enabled').checked
    });
  });
  return out;
}

function _setMark(mark, text, cls) {
  if (!mark) return;
  mark.textContent = text;
  mark.className = mark.className.split(' ')[0] + (cls ? ' ' + cls : '');
}

function _lookupGelatoTemplate(row) {
  var idEl = row.querySelector('.tpl-gelato-id');
  var mark = row.querySelector('.tpl-id-status');
  var id = String(idEl.value || '').trim();
  if (!id || !UUID_RE.test(id)) { _setMark(mark, '', ''); return; }
  _setMark(mark, '⋯', 'text-muted');
  var container = row.parentNode;
  _credentialsReady(container ? container.id : '').then(function () {
    return _getJson('/api/gelato/template/' + encodeURIComponent(id));
  }).then(function (res) {
    if (res.ok && res.data && res.data.ok !== false) {
      var nameEl = row.querySelector('.tpl-name');
      if (nameEl && !String(nameEl.value || '').trim() && res.data.name) nameEl.value = res.data.name;
      _setMark(mark, '✓ Valid', 'text-accent');
    } else {
      _setMark(mark, '✗ ' + ((res.data && res.data.error) || 'Not found'), 'text-danger');
    }
  }).catch(function () { _setMark(mark, '✗ Lookup failed', 'text-danger'); });
}

// Answers a promise of the reply ({ok, error, ...}); never rejects.
function saveTemplates(context) {
  var containerId = context === 'wizard' ? 'tpl-rows-wizard' : 'tpl-rows-main';
  var main = context !== 'wizard';
  if (main && !_tplLoaded(containerId)) {
    toast('Your saved Gelato templates did not load - reload the page before saving.', 'err');
    return Promise.resolve({ ok: false, error: 'not loaded' });
  }
  var list = _collectTplRows(containerId);
  wizardData.templates = list;
  return _postJson('/api/templates/save', list).then(function (res) {
    var d = res.data || {};
    if (res.ok && d.ok) {
      _tplData = list;
      if (main) {
        var active = list.filter(function (t) { return t.enabled && t.gelato_id; }).length;
        _flashStatus('tpl-save-status', '✓ Saved ' + active + ' active template(s)', 3000);
        toast('Gelato templates saved', 'ok');
        _tplDirty = false;
      }
      return d;
    }
    if (main) toast(d.error || 'Save failed', 'err');
    return { ok: false, error: d.error || 'Save failed' };
  }).catch(function (e) {
    if (main) toast('Save failed: ' + _errText(e), 'err');
    return { ok: false, error: 'Save failed: ' + _errText(e) };
  });
}

function _flashStatus(id, text, ms) {
  var el = _tplEl(id);
  if (!el) return;
  el.textContent = text;
  setTimeout(function () { if (el.textContent === text) el.textContent = ''; }, ms);
}

/* ---- Printful and Printify rows --------------------------------------- */

function _loadListInto(url, containerId, render) {
  var container = _tplEl(containerId);
  if (!container) return Promise.resolve();
  return _getJson(url).then(function (res) {
    if (!res.ok || !Array.isArray(res.data)) throw new Error((res.data && res.data.error) || 'read failed');
    container.innerHTML = '';
    res.data.forEach(function (t) { container.appendChild(render(t)); });
    _tplLoadedLists[containerId] = true;
  }).catch(function (e) {
    console.error('template list ' + url + ': ' + _errText(e));
    toast('Could not load your saved templates: ' + _errText(e), 'err');
  });
}

function loadPrintfulTemplatesInto(containerId) { return _loadListInto('/api/printful-templates', containerId, _pfRow); }
function loadPrintifyTemplatesInto(containerId) { return _loadListInto('/api/printify-templates', containerId, _pyRow); }
function loadPrintfulTemplates() { return loadPrintfulTemplatesInto('pf-tpl-rows'); }
function loadPrintifyTemplates() { return loadPrintifyTemplatesInto('py-tpl-rows'); }

function _variantCount(n) { return n + (n === 1 ? ' variant' : ' variants'); }

function _summaryRow(entry, cells, editAction) {
  var row = document.createElement('div');
  row.className = 'tpl-row tpl-row-dynamic tpl-summary-row';
  row._entry = JSON.parse(JSON.stringify(entry || {}));
  row.innerHTML = cells.map(function (c, i) {
    return '<span class="' + (i === 0 ? 'tpl-summary-name' : 'tpl-summary-cell') + '">' + escHtml(c) + '</span>';
  }).join('') +
    '<label class="tpl-active"><input type="checkbox" class="tpl-enabled"' + (row._entry.enabled !== false ? ' checked' : '') + '> Active</label>' +
    '<button type="button" class="btn btn-ghost btn-xs" data-action="' + editAction + '" data-args="this">Edit</button>' +
    '<button type="button" class="btn btn-danger btn-xs" data-action="_removeTplRow" title="Remove row">Remove</button>';
  row.querySelector('.tpl-enabled').addEventListener('change', function (ev) { row._entry.enabled = !!ev.target.checked; });
  return row;
}

function _pfRow(t) {
  t = t || {};
  var ids = Array.isArray(t.catalog_variant_ids) ? t.catalog_variant_ids : [];
  return _summaryRow(t, [t.name || 'Untitled', 'Product ' + (t.catalog_product_id || '?'), t.placement || 'default',
    _variantCount(ids.length), '$' + (t.retail_price || '49.99')], '_pfEditRow');
}

function _pyRow(t) {
  t = t || {};
  var ids = Array.isArray(t.variant_ids) ? t.variant_ids : [];
  return _summaryRow(t, [t.name || 'Untitled', 'BP ' + (t.blueprint_id || '?'), 'Prov ' + (t.print_provider_id || '?'),
    _variantCount(ids.length)], '_pyEditRow');
}

function _collectSummaryRows(containerId) {
  var container = _tplEl(containerId);
  if (!container) return [];
  var out = [];
  Array.prototype.forEach.call(container.querySelectorAll('.tpl-summary-row'), function (row) {
    var e = JSON.parse(JSON.stringify(row._entry || {}));
    var box = row.querySelector('.tpl-enabled');
    e.enabled = box ? !!box.checked : e.enabled !== false;
    out.push(e);
  });
  return out;
}

function _collectPfRows(containerId) { return _collectSummaryRows(containerId); }
function _collectPyRows(containerId) { return _collectSummaryRows(containerId); }

// Posts a container's rows. Sends nothing for a container without rows unless `evenEmpty`
// (an explicit Save of a list that was loaded), and never for a list this view did not load.
function _saveRowsFrom(url, containerId, evenEmpty) {
  var container = _tplEl(containerId);
  if (!container || !_tplLoaded(containerId)) return Promise.resolve({ ok: false, error: 'not loaded', skipped: true });
  var rows = _collectSummaryRows(containerId);
  if (!rows.length && !evenEmpty) return Promise.resolve({ ok: true, skipped: true });
  return _postJson(url, rows).then(function (res) {
    var d = res.data || {};
    return res.ok && d.ok ? d : { ok: false, error: d.error || 'Save failed' };
  }).catch(function (e) { return { ok: false, error: 'Save failed: ' + _errText(e), network: true }; });
}

function savePrintfulTemplatesFrom(containerId, evenEmpty) {
  return _saveRowsFrom('/api/printful-templates/save', containerId, evenEmpty);
}
function savePrintifyTemplatesFrom(containerId, evenEmpty) {
  return _saveRowsFrom('/api/printify-templates/save', containerId, evenEmpty);
}

function _reportRowsSave(result, statusId, ms, toastText) {
  if (result && result.ok && !result.skipped) {
    _flashStatus(statusId, 'Saved - ' + (result.active || 0) + ' active', ms);
    toast(toastText(result.active || 0), 'ok');
    return true;
  }
  if (result && result.error === 'not loaded') {
    toast('Your saved templates did not load - reload the page before saving.', 'err');
  } else if (result) {
    toast(result.error || 'Save failed', 'err');
  }
  return false;
}

function savePrintfulTemplates() {
  return savePrintfulTemplatesFrom('pf-tpl-rows', true).then(function (r) {
    if (_reportRowsSave(r, 'pf-save-status', 3000, function () { return 'Printful templates saved'; })) _tplDirty = false;
    return r;
  });
}

function savePrintifyTemplates() {
  return savePrintifyTemplatesFrom('py-tpl-rows', true).then(function (r) {
    if (_reportRowsSave(r, 'py-save-status', 4000, function (n) { return 'Printify blueprints saved - ' + n + ' active'; })) {
      _tplDirty = false;
    }
    return r;
  });
}

/* ---- Modal frame -------------------------------------------------------- */

// The dialogs' accessible names, by overlay id.
var _MODAL_NAMES = { 'pf-modal': 'Add Printful product', 'py-modal': 'Add Printify product' };

// One step of a dialog (openDialog): a step replacing the one shown keeps the control focus
// goes back to. Escape acts as the step's Cancel button; a step showing only progress has none
// and stays open until it ends.
function _modalFrame(id, steps, current, inner, footer) {
  var old = _tplEl(id);
  var opts = {};
  if (old) {
    opts.opener = closeDialog(old, false);
    old.remove();
  }
  var overlay = document.createElement('div');
  overlay.id = id;
  overlay.className = 'tpl-modal-overlay';
  overlay.setAttribute('role', 'dialog');
  overlay.setAttribute('aria-modal', 'true');
  overlay.setAttribute('aria-label', _MODAL_NAMES[id] || 'Dialog');
  var stepsHtml = steps.map(function (name, i) {
    var cls = i < current ? 'done' : i === current ? 'active' : '';
    return '<span class="tpl-modal-step ' + cls + '">' + (i < current ? '✓' : String(i + 1)) + ' ' + escHtml(name) + '</span>';
  }).join('');
  overlay.innerHTML = '<div class="tpl-modal" tabindex="-1"><div class="tpl-modal-steps">' + stepsHtml + '</div>' +
    '<div class="tpl-modal-body">' + inner + '</div><div class="tpl-modal-foot flex-row">' + footer + '</div></div>';
  document.body.appendChild(overlay);
  var cancel = overlay.querySelector('.tpl-modal-foot [data-action$="CloseModal"]');
  if (cancel) opts.onEscape = function () { cancel.click(); };
  // Focus moves into the dialog: its first field, else the dialog itself (a step may then
  // focus a field of its own).
  opts.fallback = overlay.querySelector('.tpl-modal');
  opts.focus = overlay.querySelector('.tpl-modal-body input, .tpl-modal-body select, .tpl-modal-body textarea') ||
    opts.fallback;
  openDialog(overlay, opts);
  return overlay;
}

function _closeOverlay(id) {
  var old = _tplEl(id);
  if (!old) return;
  old.remove();
  closeDialog(old, true);
}

function _loadingOverlay(id, message) {
  return _modalFrame(id, [], 0, '<div class="tpl-modal-loading"><span class="spinner"></span> ' + escHtml(message) + '</div>', '');
}

function _money(n) { return (Math.round(n * 100) / 100).toFixed(2); }

function _resultsHtml(items, shown, total, cap, action, extra) {
  if (!items.length) return '<p class="field-hint">No results found. Try a different search term.</p>';
  var head = total > shown
    ? shown + ' of ' + total + ' results - scroll to browse, or refine your search'
    : shown + (shown === 1 ? ' result' : ' results');
  var html = '<p class="field-hint mb-8">' + escHtml(head) + '</p><div class="tpl-results">';
  items.forEach(function (p) {
    html += '<button type="button" class="tpl-result" data-action="' + action + '" data-args="' + escHtml(String(p.id)) + '">' +
      (p.image ? '<img src="' + escHtml(p.image) + '" alt="" loading="lazy">' : '') +
      '<span class="tpl-result-title">' + escHtml(p.title || '') + '</span>' + (extra ? extra(p) : '') +
      '<span class="field-hint">ID: ' + escHtml(String(p.id)) + '</span></button>';
  });
  html += '</div>';
  if (total > cap) {
    html += '<p class="field-hint mt-8">Showing ' + cap + ' of ' + total + ' results. Refine your search for more specific results.</p>';
  }
  return html;
}

function _bindSearch(overlay, run, quickAdd) {
  var input = overlay.querySelector('.tpl-search-input');
  if (input) {
    input.addEventListener('keydown', function (ev) { if (ev.key === 'Enter') { ev.preventDefault(); run(); } });
    input.focus();
  }
  var quick = overlay.querySelector('.tpl-quick-input');
  if (quick) quick.addEventListener('input', _debounce(function () { quickAdd(quick); }, 500));
}

/* ---- Printful modal ----------------------------------------------------- */

var _PF_MODAL = 'pf-modal';
var _PF_STEPS = ['Search', 'Variants & Prices'];

function pfOpenAddModal(containerId) {
  _credentialsReady(containerId).then(function () {
    _pfModalState = { target: containerId, editRow: null };
    _pfShowStep1();
  });
}

function _pfCloseModal() {
  _closeOverlay(_PF_MODAL);
  _pfModalState = null;
}

function _pfShowStep1() {
  if (!_pfModalState) return;
  _pfModalState.editRow = null;
  var inner = '<h3>Search Printful</h3><p class="field-hint mb-12">Search the Printful catalog to find a product type (e.g. poster, mug, canvas).</p>' +
    '<div class="field"><label for="pf-quick-id">Have a Printful product ID? Paste it here:</label><div class="flex-row">' +
    '<input type="text" class="cfg-control tpl-quick-input au20" id="pf-quick-id" placeholder="e.g. 1234567">' +
    '<span class="tpl-quick-status"></span></div><p class="field-hint mt-4">Skip the catalog, paste a Printful catalog product ID to jump straight to variant selection.</p></div>' +
    '<div class="flex-row mb-12"><input type="text" class="cfg-control tpl-search-input au20" placeholder="Search Printful products... (e.g. poster, mug, canvas)" aria-label="Search Printful products">' +
    '<button type="button" class="btn btn-primary btn-xs" data-action="_pfSearch">Search</button></div><div class="tpl-search-results" id="pf-search-results"></div>';
  var overlay = _modalFrame(_PF_MODAL, _PF_STEPS, 0, inner,
    '<button type="button" class="btn btn-ghost btn-xs" data-action="_pfCloseModal">Cancel</button>');
  _bindSearch(overlay, _pfSearch, _pfQuickAdd);
}

function _pfQuickAdd(input) {
  var mark = input.parentNode.querySelector('.tpl-quick-status');
  var v = String(input.value || '').trim();
  if (!v || !/^\d+$/.test(v)) { _setMark(mark, '', ''); return; }
  _setMark(mark, '⋯', 'text-muted');
  _getJson('/api/printful/variants/' + v).then(function (res) {
    var d = res.data || {};
    if (res.ok && d.ok !== false) {
      _setMark(mark, '✓ ' + (d.product_name || 'Valid'), 'text-accent');
      _pfOpenVariants(v, d.product_name || '', d);
    } else {
      _setMark(mark, '✗ ' + replyError(d, 'Not found'), 'text-danger');
    }
  }).catch(function () { _setMark(mark, '✗ Lookup failed', 'text-danger'); });
}

function _pfSearch() {
  var overlay = _tplEl(_PF_MODAL);
  if (!overlay) return;
  var term = String(overlay.querySelector('.tpl-search-input').value || '').trim();
  if (!term) { toast('Type a search term', 'err'); return; }
  var list = _tplEl('pf-search-results');
  list.textContent = 'Searching...';
  _getJson('/api/printful/catalog?q=' + encodeURIComponent(term)).then(function (res) {
    var d = res.data || {};
    if (!res.ok || d.ok === false) { list.textContent = replyError(d, 'Search failed'); return; }
    var products = d.products || [];
    list.innerHTML = _resultsHtml(products, products.length, d.total || products.length, 80, '_pfPick');
  }).catch(function (e) { list.textContent = 'Error: ' + _errText(e); });
}

function _pfPick(productId) {
  if (!_pfModalState) return;
  var state = _pfModalState;
  _loadingOverlay(_PF_MODAL, 'Fetching variants...');
  _pfFetchVariants(productId, state, null);
}

function _pfFetchVariants(productId, state, entry) {
  _getJson('/api/printful/variants/' + encodeURIComponent(productId)).then(function (res) {
    var d = res.data || {};
    if (!res.ok || d.ok === false) {
      _pfCloseModal();
      toast('Lookup failed: ' + replyError(d, 'unknown error'), 'err');
      return;
    }
    _pfModalState = state;
    _pfOpenVariants(productId, d.product_name || (entry && entry.name) || '', d, entry);
  }).catch(function (e) {
    _pfCloseModal();
    toast('Error: ' + _errText(e), 'err');
  });
}

function _pfOpenVariants(productId, name, reply, entry) {
  var st = _pfModalState;
  if (!st) return;
  st.productId = productId;
  st.productName = name;
  st.variants = Array.isArray(reply.variants) ? reply.variants : [];
  st.placement = entry ? entry.placement || 'default' : 'default';
  st.defaultPrice = entry ? entry.retail_price || '49.99' : '49.99';
  st.existingIds = entry ? (entry.catalog_variant_ids || []).map(String) : null;
  st.existingPrices = entry ? entry.variant_prices || {} : {};
  var editing = !!st.editRow;
  var rows = st.variants.map(function (v) {
    var id = String(v.id);
    var ticked = st.existingIds ? st.existingIds.indexOf(id) !== -1 : true;
    var label = v.name || ((v.size || '') + (v.color ? ' / ' + v.color : ''));
    var base = parseFloat(v.price);
    var price = st.existingPrices[id] !== undefined ? String(st.existingPrices[id]) : '';
    return '<div class="tpl-variant-row" data-variant="' + escHtml(id) + '" data-base="' + (base > 0 ? base : 0) + '">' +
      '<label><input type="checkbox" class="tpl-variant-check"' + (ticked ? ' checked' : '') + '> ' + escHtml(label) + '</label>' +
      (base > 0 ? '<span class="field-hint">base $' + escHtml(String(v.price)) + '</span>' : '<span></span>') +
      '<input type="text" class="cfg-control tpl-variant-price" placeholder="' + escHtml(st.defaultPrice) + '" value="' + escHtml(price) + '" aria-label="Price">' +
      '</div>';
  }).join('');
  var inner = '<h3>Select Variants &amp; Set Prices</h3><p class="tpl-tag mb-12">Selected: ' + escHtml(name) + ' (ID ' + escHtml(String(productId)) + ')</p>' +
    '<div class="flex-row mb-12"><button type="button" class="btn btn-ghost btn-xs" data-action="_tplSelectAll" data-args="' + _PF_MODAL + ',true">Select All</button>' +
    '<button type="button" class="btn btn-ghost btn-xs" data-action="_tplSelectAll" data-args="' + _PF_MODAL + ',false">Clear</button>' +
    '<label class="field-hint">margin <input type="text" class="cfg-control tpl-margin" value="2.2" title="Multiplier applied to Printful base cost (e.g. 2.2 = 2.2x base price)" aria-label="margin"></label> x ' +
    '<button type="button" class="btn btn-ghost btn-xs" data-action="_pfApplyMargin">Apply</button></div>' +
    '<div class="tpl-variants">' + rows + '</div>' +
    '<h4 class="tpl-section-title mt-16">PRINT SETTINGS</h4><div class="grid-2col">' +
    '<div class="field"><label for="pf-placement">Placement</label><input type="text" class="cfg-control" id="pf-placement" value="' + escHtml(st.placement) + '" title="Print placement: default, front, back"></div>' +
    '<div class="field"><label for="pf-default-price">Default Price</label><input type="text" class="cfg-control" id="pf-default-price" value="' + escHtml(st.defaultPrice) + '" title="Default retail price for variants without individual pricing"></div></div>';
  var footer = (editing
    ? '<button type="button" class="btn btn-ghost btn-xs" data-action="_pfCloseModal">Cancel</button>'
    : '<button type="button" class="btn btn-ghost btn-xs" data-action="_pfShowStep1">Back</button>') +
    '<button type="button" class="btn btn-primary btn-xs" data-action="_pfConfirm">' + (editing ? 'Update Product →' : 'Add Product →') + '</button>';
  _modalFrame(_PF_MODAL, _PF_STEPS, 1, inner, footer);
  if (!editing && st.variants.some(function (v) { return parseFloat(v.price) > 0; })) _pfApplyMargin();
}

function _tplSelectAll(modalId, on) {
  var overlay = _tplEl(modalId);
  if (!overlay) return;
  Array.prototype.forEach.call(overlay.querySelectorAll('.tpl-variant-check'), function (c) { c.checked = !!on; });
}

function _applyMargin(modalId, opts) {
  var overlay = _tplEl(modalId);
  if (!overlay) return;
  var m = parseFloat(overlay.querySelector('.tpl-margin').value);
  if (!(m > 0)) { toast(opts.invalid, 'err'); return; }
  var applied = 0;
  var skipped = 0;
  Array.prototype.forEach.call(overlay.querySelectorAll('.tpl-variant-row'), function (row) {
    var base = parseFloat(row.getAttribute('data-base'));
    if (!(base > 0)) { skipped++; return; }
    row.querySelector('.tpl-variant-price').value = opts.price(base * m);
    applied++;
  });
  if (!applied && skipped) toast(opts.none, 'err');
  else if (skipped) toast('Margin applied (' + m + 'x) - ' + skipped + ' variant(s) skipped (' + opts.skipWord + ')', 'ok');
  else toast('Margin applied (' + m + 'x) to all variants', 'ok');
}

function _pfApplyMargin() {
  _applyMargin(_PF_MODAL, {
    invalid: 'Enter a valid margin multiplier (e.g. 2.2)',
    none: 'No base costs available - enter prices manually.',
    skipWord: 'no base price',
    price: function (p) { return _money(p); }
  });
}

function _tickedVariants(overlay) {
  var out = [];
  Array.prototype.forEach.call(overlay.querySelectorAll('.tpl-variant-row'), function (row) {
    if (!row.querySelector('.tpl-variant-check').checked) return;
    out.push({ id: row.getAttribute('data-variant'), price: String(row.querySelector('.tpl-variant-price').value || '').trim(), row: row });
  });
  return out;
}

function _placeRow(state, row) {
  if (state.editRow && state.editRow.parentNode) state.editRow.parentNode.replaceChild(row, state.editRow);
  else {
    var container = _tplEl(state.target);
    if (container) container.appendChild(row);
  }
}

function _pfConfirm() {
  var st = _pfModalState;
  var overlay = _tplEl(_PF_MODAL);
  if (!st || !overlay) return;
  var ticked = _tickedVariants(overlay);
  if (!ticked.length) { toast('Select at least one variant', 'err'); return; }
  var old = st.editRow ? st.editRow._entry || {} : null;
  var pid = /^\d+$/.test(String(st.productId)) ? parseInt(st.productId, 10) : st.productId;
  var entry = {
    name: st.productName || '',
    catalog_product_id: pid,
    catalog_variant_ids: ticked.map(function (t) { return parseInt(t.id, 10); }),
    placement: String(_tplEl('pf-placement').value || '').trim() || 'default',
    retail_price: String(_tplEl('pf-default-price').value || '').trim() || '49.99',
    enabled: old ? old.enabled !== false : true
  };
  var prices = {};
  ticked.forEach(function (t) { if (t.price) prices[t.id] = t.price; });
  if (Object.keys(prices).length) entry.variant_prices = prices;
  if (old) ['description', 'bullets', 'note'].forEach(function (k) { if (old[k] !== undefined) entry[k] = old[k]; });
  var editing = !!st.editRow;
  var row = _pfRow(entry);
  if (old && st.editRow) {
    var box = st.editRow.querySelector('.tpl-enabled');
    if (box) { entry.enabled = !!box.checked; row = _pfRow(entry); }
  }
  _placeRow(st, row);
  _pfCloseModal();
  _tplDirty = _tplDirty || _onTemplatesPage();
  toast('Printful product ' + (editing ? 'updated' : 'added') + ': ' + (entry.name || 'Untitled'), 'ok');
}

function _pfEditRow(btn) {
  var row = btn && btn.closest ? btn.closest('.tpl-summary-row') : null;
  if (!row) return;
  var entry = row._entry || {};
  var container = row.parentNode;
  _pfModalState = { target: container ? container.id : '', editRow: row };
  var state = _pfModalState;
  _loadingOverlay(_PF_MODAL, 'Loading variants...');
  _credentialsReady(state.target).then(function () { _pfFetchVariants(entry.catalog_product_id, state, entry); });
}

/* ---- Printify modal ----------------------------------------------------- */

var _PY_MODAL = 'py-modal';
var _PY_STEPS = ['Search', 'Provider', 'Sizes & Prices'];

function pyOpenAddModal(containerId) {
  _credentialsReady(containerId).then(function () {
    _pyModalState = { target: containerId, editRow: null };
    _pyShowStep1();
  });
}

function _pyCloseModal() {
  _closeOverlay(_PY_MODAL);
  _pyModalState = null;
}

function _pyShowStep1() {
  if (!_pyModalState) return;
  var inner = '<h3>Search Printify</h3><p class="field-hint mb-12">Search the Printify catalog to find a product type (blueprint).</p>' +
    '<div class="field"><label for="py-quick-id">Have a Printify blueprint ID? Paste it here:</label><div class="flex-row">' +
    '<input type="text" class="cfg-control tpl-quick-input au20" id="py-quick-id" placeholder="e.g. 12345">' +
    '<span class="tpl-quick-status"></span></div><p class="field-hint mt-4">Skip the search, paste a blueprint ID to jump straight to provider selection.</p></div>' +
    '<div class="flex-row mb-12"><input type="text" class="cfg-control tpl-search-input au20" placeholder="Search Printify products... (e.g. poster, mug, hoodie)" aria-label="Search Printify products">' +
    '<button type="button" class="btn btn-primary btn-xs" data-action="_pySearch">Search</button></div><div class="tpl-search-results" id="py-search-results"></div>';
  var overlay = _modalFrame(_PY_MODAL, _PY_STEPS, 0, inner,
    '<button type="button" class="btn btn-ghost btn-xs" data-action="_pyCloseModal">Cancel</button>');
  _bindSearch(overlay, _pySearch, _pyQuickAdd);
}

function _pyQuickAdd(input) {
  var mark = input.parentNode.querySelector('.tpl-quick-status');
  var v = String(input.value || '').trim();
  if (!v || !/^\d+$/.test(v)) { _setMark(mark, '', ''); return; }
  _setMark(mark, '⋯', 'text-muted');
  _getJson('/api/printify/blueprints?q=' + encodeURIComponent(v)).then(function (res) {
    var d = res.data || {};
    if (!res.ok || d.ok === false) { _setMark(mark, '✗ ' + replyError(d, 'Lookup failed'), 'text-danger'); return; }
    var hit = (d.blueprints || []).filter(function (b) { return String(b.id) === v; })[0];
    if (!hit) { _setMark(mark, '✗ Blueprint not found', 'text-danger'); return; }
    _setMark(mark, '✓ ' + (hit.title || ''), 'text-accent');
    _pyModalState.blueprintId = String(hit.id);
    _pyModalState.blueprintName = hit.title || '';
    _pyShowStep2();
  }).catch(function () { _setMark(mark, '✗ Lookup failed', 'text-danger'); });
}

function _pySearch() {
  var overlay = _tplEl(_PY_MODAL);
  if (!overlay) return;
  var term = String(overlay.querySelector('.tpl-search-input').value || '').trim();
  if (!term) { toast('Type a search term', 'err'); return; }
  var list = _tplEl('py-search-results');
  list.textContent = 'Searching...';
  _getJson('/api/printify/blueprints?q=' + encodeURIComponent(term)).then(function (res) {
    var d = res.data || {};
    if (!res.ok || d.ok === false) { list.textContent = replyError(d, 'Search failed'); return; }
    var items = d.blueprints || [];
    _pyModalState.results = items;
    list.innerHTML = _resultsHtml(items, items.length, d.total || items.length, 50, '_pyPick', function (b) {
      return b.brand ? '<span class="field-hint">' + escHtml(b.brand) + '</span>' : '';
    });
  }).catch(function (e) { list.textContent = 'Error: ' + _errText(e); });
}

function _pyPick(blueprintId) {
  var st = _pyModalState;
  if (!st) return;
  var hit = (st.results || []).filter(function (b) { return String(b.id) === String(blueprintId); })[0];
  st.blueprintId = String(blueprintId);
  st.blueprintName = hit ? hit.title || '' : '';
  _pyShowStep2();
}

function _pyShowStep2() {
  var st = _pyModalState;
  if (!st || !st.blueprintId) return;
  st.editRow = null;
  var inner = '<h3>Choose Provider</h3><p class="tpl-tag mb-12">Selected: ' + escHtml(st.blueprintName) + '</p>' +
    '<div id="py-provider-list"><span class="spinner"></span> Loading providers...</div>';
  _modalFrame(_PY_MODAL, _PY_STEPS, 1, inner,
    '<button type="button" class="btn btn-ghost btn-xs" data-action="_pyShowStep1">Back</button>' +
    '<button type="button" class="btn btn-ghost btn-xs" data-action="_pyCloseModal">Cancel</button>');
  _postJson('/api/printify/lookup', { blueprint_id: st.blueprintId }).then(function (res) {
    var d = res.data || {};
    var list = _tplEl('py-provider-list');
    if (!res.ok || d.ok === false) { toast('Failed to load providers: ' + replyError(d), 'err'); return; }
    if (d.blueprint_name) st.blueprintName = d.blueprint_name;
    var providers = d.providers || [];
    if (!list) return;
    if (!providers.length) { list.textContent = 'No providers found for this blueprint.'; return; }
    list.innerHTML = '<p class="field-hint mb-8">' + providers.length + ' print provider' + (providers.length === 1 ? '' : 's') +
      ' available. Each has different facilities, pricing, and shipping.</p><div class="tpl-results">' +
      providers.map(function (p) {
        return '<button type="button" class="tpl-result" data-action="_pyPickProvider" data-args="' + escHtml(String(p.id)) + '">' +
          '<span class="tpl-result-title">' + escHtml(p.title || '') + '</span><span class="field-hint">ID: ' + escHtml(String(p.id)) + '</span></button>';
      }).join('') + '</div>';
    st.providers = providers;
  }).catch(function (e) { toast('Error loading providers: ' + _errText(e), 'err'); });
}

function _pyPickProvider(providerId) {
  var st = _pyModalState;
  if (!st) return;
  var hit = (st.providers || []).filter(function (p) { return String(p.id) === String(providerId); })[0];
  st.providerId = String(providerId);
  st.providerName = hit ? hit.title || '' : 'Provider ' + providerId;
  _loadingOverlay(_PY_MODAL, 'Fetching variants and pricing...');
  _pyFetchVariants(st, null);
}

function _pyFetchVariants(st, entry) {
  _postJson('/api/printify/lookup', { blueprint_id: st.blueprintId, print_provider_id: st.providerId }).then(function (res) {
    var d = res.data || {};
    if (!res.ok || d.ok === false) { _pyCloseModal(); toast('Lookup failed: ' + replyError(d), 'err'); return; }
    _pyModalState = st;
    st.variants = d.variants || [];
    st.placeholders = d.placeholders || [];
    if (d.blueprint_name && !entry) st.blueprintName = d.blueprint_name;
    st.probeNotice = d.probe_notice || '';
    var first = st.placeholders[0] || {};
    if (entry) {
      st.settings = {
        print_area: entry.print_area || first.position || 'front',
        scale: entry.scale !== undefined ? entry.scale : 1.0,
        background_color: entry.background_color || '',
        art_scale: entry.art_scale,
        print_area_width: entry.print_area_width || first.width || '',
        print_area_height: entry.print_area_height || first.height || '',
        image_x: entry.image_x !== undefined ? entry.image_x : 0.5,
        image_y: entry.image_y !== undefined ? entry.image_y : 0.5
      };
    } else {
      st.settings = { print_area: first.position || 'front', scale: 1.0, background_color: '', art_scale: undefined,
        print_area_width: first.width || '', print_area_height: first.height || '', image_x: 0.5, image_y: 0.5 };
    }
    _pyShowStep3(entry);
  }).catch(function (e) { _pyCloseModal(); toast('Error: ' + _errText(e), 'err'); });
}

var _PY_FIELDS = [
  ['Area', 'print_area', 'front', 'Which side to print on'],
  ['Scale', 'scale', '1.0', '1.0 = fills width'],
  ['BG Color', 'background_color', 'none', 'Background color'],
  ['Art %', 'art_scale', '100', 'Artwork fill percentage'],
  ['Canvas W', 'print_area_width', '4725', 'Print area width px'],
  ['Canvas H', 'print_area_height', '6300', 'Print area height px'],
  ['Img X', 'image_x', '0.5', '0=left, 0.5=center, 1=right'],
  ['Img Y', 'image_y', '0.5', '0.5=center, lower=up']
];

function _pyShowStep3(entry) {
  var st = _pyModalState;
  if (!st) return;
  var editing = !!st.editRow;
  var ids = entry ? (entry.variant_ids || []).map(String) : null;
  var prices = entry ? entry.variant_prices || {} : {};
  var tags = (st.placeholders || []).map(function (p) {
    return '<span class="tpl-tag">' + escHtml((p.position || '') + ': ' + (p.width || '') + 'x' + (p.height || '') + 'px') + '</span>';
  }).join(' ');
  var rows = st.variants.map(function (v) {
    var id = String(v.id);
    var cost = Number(v.cost) || 0;
    var ticked = ids ? ids.indexOf(id) !== -1 : true;
    var hint = cost > 0 ? 'e.g. ' + Math.round(cost / 100 * 2.2) : '49';
    return '<div class="tpl-variant-row" data-variant="' + escHtml(id) + '" data-base="' + (cost > 0 ? cost / 100 : 0) + '" data-cost="' + cost + '" data-title="' + escHtml(v.title || id) + '">' +
      '<label><input type="checkbox" class="tpl-variant-check"' + (ticked ? ' checked' : '') + '> ' + escHtml(v.title || id) + '</label>' +
      (cost > 0 ? '<span class="field-hint">cost $' + (cost / 100).toFixed(2) + '</span>' : '<span></span>') +
      '<input type="text" class="cfg-control tpl-variant-price" placeholder="' + escHtml(hint) + '" value="' + escHtml(prices[id] !== undefined ? String(prices[id]) : '') + '" aria-label="Price">' +
      '</div>';
  }).join('');
  var s = st.settings;
  var shown = function (key) {
    if (key === 'art_scale') return s.art_scale === undefined || s.art_scale === null || s.art_scale === '' ? '' : String(Math.round(Number(s.art_scale) * 100));
    var v = s[key];
    return v === undefined || v === null ? '' : String(v);
  };
  var fields = _PY_FIELDS.map(function (f) {
    return '<div class="field"><label for="py-set-' + f[1] + '">' + escHtml(f[0]) + '</label><input type="text" class="cfg-control" id="py-set-' + f[1] + '" placeholder="' +
      escHtml(f[2]) + '" title="' + escHtml(f[3]) + '" value="' + escHtml(shown(f[1])) + '"></div>';
  }).join('');
  var inner = '<h3>Select Sizes &amp; Set Prices</h3><p class="tpl-tag mb-8">Selected: ' + escHtml(st.blueprintName) + ' → ' + escHtml(st.providerName) + '</p>' +
    '<p class="mb-12">' + tags + '</p>' +
    (st.probeNotice ? '<p class="text-danger mb-12" role="alert" id="py-probe-notice">' + escHtml(st.probeNotice) + '</p>' : '') +
    '<div class="flex-row mb-12"><button type="button" class="btn btn-ghost btn-xs" data-action="_tplSelectAll" data-args="' + _PY_MODAL + ',true">Select All</button>' +
    '<button type="button" class="btn btn-ghost btn-xs" data-action="_tplSelectAll" data-args="' + _PY_MODAL + ',false">Clear</button>' +
    '<label class="field-hint">margin <input type="text" class="cfg-control tpl-margin" value="2.2" title="Multiplier applied to base cost (e.g. 2.5 = 2.5x cost)" aria-label="margin"></label> x ' +
    '<button type="button" class="btn btn-ghost btn-xs" data-action="_pyApplyMargin">Apply</button></div>' +
    '<div class="tpl-variants">' + rows + '</div><h4 class="tpl-section-title mt-16">PRINT SETTINGS</h4><div class="tpl-settings-grid">' + fields + '</div>';
  var footer = (editing
    ? '<button type="button" class="btn btn-ghost btn-xs" data-action="_pyCloseModal">Cancel</button>'
    : '<button type="button" class="btn btn-ghost btn-xs" data-action="_pyShowStep2">Back</button>') +
    '<button type="button" class="btn btn-primary btn-xs" data-action="_pyConfirm">' + (editing ? 'Update Blueprint →' : 'Add Product →') + '</button>';
  var editRow = st.editRow;
  _modalFrame(_PY_MODAL, _PY_STEPS, 2, inner, footer);
  st.editRow = editRow;
  if (!editing && st.variants.some(function (v) { return Number(v.cost) > 0; })) _pyApplyMargin();
}

function _pyApplyMargin() {
  _applyMargin(_PY_MODAL, {
    invalid: 'Enter a valid margin multiplier (e.g. 2.5)',
    none: 'No base costs available - prices cannot be auto-calculated. Enter prices manually.',
    skipWord: 'no base cost',
    price: function (p) { return String(Math.round(p)); }
  });
}

function _num(id, fallback) {
  var raw = String((_tplEl(id) || {}).value || '').trim();
  var n = parseFloat(raw);
  return raw === '' || isNaN(n) ? fallback : n;
}

function _pyConfirm() {
  var st = _pyModalState;
  var overlay = _tplEl(_PY_MODAL);
  if (!st || !overlay) return;
  var ticked = _tickedVariants(overlay);
  if (!ticked.length) { toast('Select at least one variant', 'err'); return; }
  var old = st.editRow ? st.editRow._entry || {} : null;
  var scale = _num('py-set-scale', 1.0);
  var entry = {
    name: st.blueprintName || '',
    blueprint_id: String(st.blueprintId),
    print_provider_id: String(st.providerId),
    variant_ids: ticked.map(function (t) { return parseInt(t.id, 10); }),
    // The modal has no price field: an edited entry keeps its stored default price.
    retail_price: old && old.retail_price ? String(old.retail_price) : '49.99',
    enabled: old ? old.enabled !== false : true,
    print_area: String(_tplEl('py-set-print_area').value || '').trim() || 'front',
    scale: scale ? scale : 1.0,
    image_x: _num('py-set-image_x', 0.5),
    image_y: _num('py-set-image_y', 0.5)
  };
  var bg = String(_tplEl('py-set-background_color').value || '').trim();
  if (bg) entry.background_color = bg;
  var art = _num('py-set-art_scale', null);
  if (art !== null) entry.art_scale = art / 100;
  ['print_area_width', 'print_area_height'].forEach(function (k) {
    var n = parseInt(String(_tplEl('py-set-' + k).value || '').trim(), 10);
    if (n) entry[k] = n;
  });
  var prices = {};
  var titles = {};
  var costs = {};
  ticked.forEach(function (t) {
    if (t.price) prices[t.id] = t.price;
    titles[t.id] = t.row.getAttribute('data-title') || t.id;
    var c = Number(t.row.getAttribute('data-cost'));
    if (c > 0) costs[t.id] = c;
  });
  if (Object.keys(prices).length) entry.variant_prices = prices;
  entry.variant_titles = titles;
  if (Object.keys(costs).length) entry.variant_costs = costs;
  if (old) ['description', 'bullets', 'note'].forEach(function (k) { if (old[k] !== undefined) entry[k] = old[k]; });
  if (old && st.editRow) {
    var box = st.editRow.querySelector('.tpl-enabled');
    if (box) entry.enabled = !!box.checked;
  }
  var editing = !!st.editRow;
  _placeRow(st, _pyRow(entry));
  _pyCloseModal();
  _tplDirty = _tplDirty || _onTemplatesPage();
  toast('Blueprint ' + (editing ? 'updated' : 'added') + ': ' + (entry.name || 'Untitled'), 'ok');
}

function _pyEditRow(btn) {
  var row = btn && btn.closest ? btn.closest('.tpl-summary-row') : null;
  if (!row) return;
  var entry = row._entry || {};
  var container = row.parentNode;
  var st = { target: container ? container.id : '', editRow: row, blueprintId: String(entry.blueprint_id || ''),
    blueprintName: entry.name || '', providerId: String(entry.print_provider_id || ''),
    providerName: 'Provider ' + (entry.print_provider_id || '') };
  _pyModalState = st;
  _loadingOverlay(_PY_MODAL, 'Loading variants...');
  _credentialsReady(st.target).then(function () { _pyFetchVariants(st, entry); });
}

/* ---- Unsaved changes ---------------------------------------------------- */

function _onTemplatesPage() {
  var page = _tplEl('page-templates');
  return !!page && page.classList.contains('active');
}

function _templatesPageShown() {
  _tplDirty = false;
  if (!_tplWatching) {
    setTimeout(function () {
      var page = _tplEl('page-templates');
      if (!page || _tplWatching) return;
      _tplWatching = true;
      page.addEventListener('input', function () { _tplDirty = true; });
      page.addEventListener('change', function () { _tplDirty = true; });
      page.addEventListener('click', function (ev) {
        if (ev.target && ev.target.closest && ev.target.closest('[data-action="_removeTplRow"]')) _tplDirty = true;
      });
    }, 500);
  }
  var body = _tplEl('provider-comparison-body');
  if (pageTimerCancelled(_cmpPollTimer)) {
    // The sweep the page followed before it was left: read it again and follow it on.
    _cmpPollTimer = null;
    loadProviderComparison(true);
  } else if (body && !body.querySelector('table')) {
    loadProviderComparison();
  }
}

// Asks before leaving the page with unsaved edits: Stay (or Escape) keeps the artist on the
// page with the edits, Discard leaves without them, Save & Continue saves and leaves.
function _tplDirtyCheck(action) {
  if (!_tplDirty) { action(); return; }
  var opts = {};
  var old = _tplEl('tpl-dirty-dialog');
  if (old) {
    old.remove();
    opts.opener = closeDialog(old, false);
  }
  var overlay = document.createElement('div');
  overlay.id = 'tpl-dirty-dialog';
  overlay.className = 'unsaved-modal-overlay';
  overlay.setAttribute('role', 'dialog');
  overlay.setAttribute('aria-modal', 'true');
  overlay.setAttribute('aria-labelledby', 'tpl-dirty-title');
  overlay.setAttribute('aria-describedby', 'tpl-dirty-text');
  overlay.innerHTML = '<div class="unsaved-modal-box"><h3 id="tpl-dirty-title">Unsaved changes</h3>' +
    '<p class="why-note mb-16" id="tpl-dirty-text">You have unsaved changes on the Templates page. Save them before leaving?</p>' +
    '<div class="flex-row unsaved-modal-actions">' +
    '<button type="button" class="btn" id="tpl-dirty-stay">Stay</button>' +
    '<button type="button" class="btn btn-ghost" id="tpl-dirty-discard">Discard</button>' +
    '<button type="button" class="btn btn-primary" id="tpl-dirty-save">Save &amp; Continue</button></div></div>';
  document.body.appendChild(overlay);
  var close = function () {
    overlay.remove();
    closeDialog(overlay, true);
  };
  _tplEl('tpl-dirty-stay').addEventListener('click', close);
  _tplEl('tpl-dirty-discard').addEventListener('click', function () {
    close();
    _tplDirty = false;
    action();
  });
  _tplEl('tpl-dirty-save').addEventListener('click', function () {
    close();
    var jobs = [saveTemplates('main')];
    if (_collectPfRows('pf-tpl-rows').length) jobs.push(savePrintfulTemplates());
    if (_tplEl('printify-templates-card')) jobs.push(savePrintifyTemplates());
    Promise.all(jobs).then(function (results) {
      // A save that failed keeps the artist on the page with her changes, still unsaved (another
      // list's save that went through marks the page saved). Its message is shown again once all
      // have answered: a list saved after it would otherwise put its "saved" over the failure.
      var failed = results.filter(function (r) { return r && r.ok === false; });
      if (failed.length) {
        _tplDirty = true;
        var said = [];
        failed.forEach(function (r) {
          var text = r.error === 'not loaded' ? 'Your saved templates did not load - reload the page before saving.'
            : (r.error || 'Save failed');
          if (said.indexOf(text) < 0) said.push(text);
        });
        toast(said.join(' - '), 'err');
        return;
      }
      _tplDirty = false;
      action();
    });
  });
  opts.onEscape = close;
  opts.focus = _tplEl('tpl-dirty-stay');
  opts.fallback = overlay.querySelector('.unsaved-modal-box');
  openDialog(overlay, opts);
}

/* ---- Provider cost comparison ------------------------------------------ */

var COMPARE_LABELS = {
  fine_art_poster: 'Fine Art Poster', sticker: 'Sticker', coaster_set: 'Coaster Set',
  canvas_wrap: 'Canvas Wrap', slipmat: 'Slipmat', tapestry: 'Tapestry',
  metal_print: 'Metal Print', wood_print: 'Wood Print', greeting_card: 'Greeting Card',
  framed_poster: 'Framed Poster', acrylic_print: 'Acrylic Print', jigsaw_puzzle: 'Jigsaw Puzzle',
  phone_case: 'Phone Case', throw_pillow: 'Throw Pillow', mousepad: 'Mousepad',
  mug: 'Mug', shower_curtain: 'Shower Curtain', notebook: 'Notebook',
  tote_bag: 'Tote Bag', blanket: 'Blanket', yoga_mat: 'Yoga Mat'
};

// What the prices rest on, in the artist's words: live, partly live, or estimates with why.
function _compareSourceText(d) {
  var why = d.unavailable ? errorInWords(d.unavailable) : '';
  if (d.source === 'live') return 'Prices fetched live from provider APIs. Cached 30 min.';
  if (d.source === 'partial') {
    var live = (d.sources && Array.isArray(d.sources.answered)) ? d.sources.answered.join(', ') : '';
    return 'Live prices from ' + (live || 'some providers') + '; estimates for the rest (' + why + ').';
  }
  return 'Estimates (live prices unavailable: ' + (why || 'no provider answered') + ')';
}

// The card's heading note, by what the prices rest on: live prices are named as live only when
// a provider answered; otherwise the table is headed as estimates.
function _compareNoteText(d, anyEstimate) {
  var ranked = ' Ranked by pure cost (cheapest first). Prices are cached for 30 minutes; click Refresh to re-fetch.';
  var live = (d.sources && Array.isArray(d.sources.answered)) ? d.sources.answered : [];
  if (d.source === 'live') {
    return 'Live pricing from ' + (live.length ? live.join(', ') : 'the provider APIs') + '.' +
      (anyEstimate ? ' Rows marked "est." are not live prices.' : '') + ranked;
  }
  if (d.source === 'partial') {
    return 'Live pricing from ' + (live.length ? live.join(', ') : 'some providers') +
      '; rows marked "est." are estimates from the reference catalogue.' + ranked;
  }
  return 'Estimated costs from the reference catalogue: no live price was fetched.' + ranked;
}

// Only a price read now is shown bare; an estimate from the reference catalogue and a cost
// saved with a template are marked "est." whatever the rest of the table rests on.
function _isEstimate(row, d) {
  if (row && row.source === 'live') return false;
  if (row && row.source) return true;
  return d.source !== 'live' && d.source !== 'partial';
}

function _estimateTitle(row) {
  return row && row.source === 'template' ? 'Cost saved with your template, not a live price'
    : 'Estimate from the reference catalogue, not a live price';
}

function _compareLabel(key) {
  if (COMPARE_LABELS[key]) return COMPARE_LABELS[key];
  return String(key).split('_').map(function (w) { return w ? w.charAt(0).toUpperCase() + w.slice(1) : w; }).join(' ');
}

function _costText(row) {
  if (!row || row.base_cost === undefined || row.base_cost === null || isNaN(Number(row.base_cost))) return '—';
  return '$' + Number(row.base_cost).toFixed(2);
}

// While the server sweeps the providers it answers with its progress (202 `pending`, or the
// last prices marked `refreshing`); the card shows it and asks again until prices arrive.
var CMP_POLL_MS = 2000;
var CMP_POLL_MAX = 150;
var _cmpPollTimer = null;
var _cmpPolls = 0;

function _compareProgress(d, what) {
  var p = d.progress || {};
  var done = Number(p.done) || 0;
  var total = Number(p.total) || 0;
  var html = '<div class="cmp-progress" role="status"><span class="cmp-progress-text">' + escHtml(what) +
    (total > 0 ? ' (' + done + ' of ' + total + ')' : '') + '</span>';
  if (total > 0) html += ' <progress max="' + total + '" value="' + Math.min(done, total) + '"></progress>';
  return html + '</div>';
}

function _comparePollLater() {
  stopPageTimer(_cmpPollTimer);
  if (_cmpPolls >= CMP_POLL_MAX) return false;
  _cmpPolls++;
  _cmpPollTimer = pageTimeout(function () {
    _cmpPollTimer = null;
    loadProviderComparison(true);
  }, CMP_POLL_MS, null, 'templates');
  return true;
}

function loadProviderComparison(polling) {
  var body = _tplEl('provider-comparison-body');
  var btn = _tplEl('btn-provider-compare-refresh');
  if (!body) return;
  polling = polling === true;
  if (!polling) {
    stopPageTimer(_cmpPollTimer);
    _cmpPollTimer = null;
    _cmpPolls = 0;
    body.textContent = 'Loading…';
  }
  if (btn) btn.disabled = true;
  // A poll only follows the sweep already asked for; it never forces another.
  var refresh = !polling && btn && btn.getAttribute('data-refresh') === '1' ? 1 : 0;
  // The Refresh click asks for one sweep; a later load of the page is not a click.
  if (btn) btn.removeAttribute('data-refresh');
  _getJson('/api/providers/compare?refresh=' + refresh).then(function (res) {
    var d = res.data || {};
    if (d.pending === true) {
      if (!_comparePollLater()) { body.textContent = 'Failed to load comparison data.'; return false; }
      body.innerHTML = _compareProgress(d, d.error || 'Fetching live provider prices');
      return true;
    }
    if (!res.ok || d.ok === false || !d.comparisons || typeof d.comparisons !== 'object') {
      var refusal = panelLimitText(d) || errorInWords(d.error);
      body.textContent = 'Failed to load comparison data' + (refusal ? ': ' + refusal : '.');
      return false;
    }
    var keys = Object.keys(d.comparisons);
    if (!keys.length) { body.textContent = 'No comparison data available.'; return false; }
    var cls = ['cmp-first', 'cmp-second', 'cmp-third'];
    var anyEstimate = false;
    var html = '<table class="cmp-table"><thead><tr><th>Product</th><th>#1</th><th>Cost</th><th>#2</th><th>Cost</th><th>#3</th><th>Cost</th><th>Save</th></tr></thead><tbody>';
    keys.forEach(function (key) {
      var rows = d.comparisons[key];
      if (!Array.isArray(rows) || !rows.length) return;
      html += '<tr><td>' + escHtml(_compareLabel(key)) + '</td>';
      for (var i = 0; i < 3; i++) {
        var r = rows[i];
        var est = r && _costText(r) !== '—' && _isEstimate(r, d);
        if (est) anyEstimate = true;
        html += '<td class="' + cls[i] + '">' + (r ? escHtml(r.provider_name || '—') : '—') + '</td><td class="' + cls[i] +
          (est ? ' cmp-estimate" title="' + escHtml(_estimateTitle(r)) : '') + '">' +
          escHtml(_costText(r) + (est ? ' est.' : '')) + '</td>';
      }
      var a = rows[0] ? Number(rows[0].base_cost) : NaN;
      var b = rows[1] ? Number(rows[1].base_cost) : NaN;
      var save = b - a;
      html += save > 0.005 ? '<td class="text-accent">$' + save.toFixed(2) + '</td>' : '<td class="text-muted">—</td>';
      html += '</tr>';
    });
    html += '</tbody></table>';
    html += '<p class="field-hint mt-8" id="cmp-source">' + escHtml(_compareSourceText(d)) + '</p>';
    var note = _tplEl('provider-comparison-note');
    if (note) note.textContent = _compareNoteText(d, anyEstimate);
    var again = d.refreshing === true && _comparePollLater();
    if (again) html += _compareProgress(d, 'Refreshing live prices');
    body.innerHTML = html;
    return again;
  }).catch(function () {
    body.textContent = 'Could not reach /api/providers/compare.';
    return false;
  }).then(function (polling) { if (btn && !polling) btn.disabled = false; });
}

/* ---- Start -------------------------------------------------------------- */

(function () {
  var start = function () {
    if (!_onTemplatesPage()) {
      // /templates lands here through ?page=templates once setup is complete.
      var wanted = new URLSearchParams(window.location.search).get('page');
      if (wanted === 'templates' && TOVRANE_BOOT.setup_wizard_complete && _tplEl('page-templates')) showPage('templates');
      return;
    }
    PAGE_LOAD_HOOKS.templates();
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
