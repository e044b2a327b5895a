/* Products page: the newest Shopify products with inline copy edits and regenerated copy;
   the catalogue workbook's rows when Shopify cannot be reached. */

var _products = {};          // Shopify products by id, as loaded
var _productEditorOpen = null;

function _productGrid() { return document.getElementById('product-grid'); }

function _gridMessage(text) {
  var grid = _productGrid();
  if (grid) grid.innerHTML = '<div class="product-grid-msg">' + escHtml(text) + '</div>';
}

function _stripTags(html) {
  var div = document.createElement('div');
  div.innerHTML = String(html || '').replace(/<br\s*\/?>/gi, '\n').replace(/<\/p>\s*<p[^>]*>/gi, '\n\n');
  return (div.textContent || '').trim();
}

// The description typed in the editor as the product's HTML: text escaped, line breaks as
// <br>, one paragraph.
function _descriptionHtml(text) {
  return '<p>' + escHtml(text).replace(/\r\n|\r|\n/g, '<br>') + '</p>';
}

function loadProducts() {
  _productEditorOpen = null;
  _gridMessage('Loading from Shopify\u2026');
  fetch('/api/products/shopify').then(function (r) {
    return r.json().catch(function () { return { ok: false }; });
  }).then(function (d) {
    if (!d || d.ok !== true) { _loadCatalogueProducts(); return; }
    _renderShopifyProducts(d.products || []);
  }).catch(function () { _gridMessage('Failed to load products.'); });
}

function _loadCatalogueProducts() {
  fetch('/api/products').then(function (r) { return r.json(); }).then(function (rows) {
    var grid = _productGrid();
    if (!grid) return;
    if (!Array.isArray(rows) || !rows.length) { _gridMessage('No products yet.'); return; }
    grid.innerHTML = rows.map(function (row) {
      var thumb = row.thumb_url
        ? '<img class="product-thumb" loading="lazy" alt="" src="' + escHtml(row.thumb_url) + '">'
        : '<div class="product-thumb product-thumb-empty" role="img" aria-label="No thumbnail">\u25A1</div>';
      var title = row.title || row.product_title || '';
      var type = row.product_type || row.product || '';
      var date = row.date || row.created || row.created_at || row.timestamp || '';
      return '<div class="product-card">' + thumb +
        '<div class="product-title">' + escHtml(title || '\u2014') + '</div>' +
        '<div class="product-meta">' + escHtml(type) + (type && date ? ' \u00B7 ' : '') + escHtml(String(date).slice(0, 10)) + '</div>' +
        '</div>';
    }).join('');
  }).catch(function () { _gridMessage('Failed to load products.'); });
}

function _productCardHtml(p) {
  var id = String(p.id);
  var image = p.image_src
    ? '<img class="product-thumb" loading="lazy" alt="" src="' + escHtml(p.image_src) + '">'
    : '<div class="product-thumb product-thumb-empty" role="img" aria-label="No image">\u25A1</div>';
  var snippet = _stripTags(p.body_html).slice(0, 160);
  var published = !!p.published_at;
  return '<div class="product-card" data-product-id="' + escHtml(id) + '">' + image +
    '<div class="product-title">' + escHtml(p.title || '\u2014') + '</div>' +
    '<div class="product-snippet">' + escHtml(snippet) + '</div>' +
    '<div class="product-meta">' + (p.product_type ? escHtml(p.product_type) + ' \u00B7 ' : '') +
    (published ? escHtml(String(p.published_at).slice(0, 10)) + ' <span class="product-dot published" title="Published"></span>'
               : '<span class="product-dot" title="Draft"></span>') + '</div>' +
    '<div><button type="button" class="btn btn-ghost btn-xs" data-action="productEdit" data-args="this">Edit</button></div>' +
    '<div class="product-editor-host"></div>' +
    '</div>';
}

function _renderShopifyProducts(list) {
  _products = {};
  var grid = _productGrid();
  if (!grid) return;
  if (!list.length) { _gridMessage('No products in your Shopify store yet.'); return; }
  list.forEach(function (p) { _products[String(p.id)] = p; });
  grid.innerHTML = list.map(_productCardHtml).join('');
}

function _cardOf(el) { return el && el.closest ? el.closest('.product-card') : null; }
function _field(card, name) { return card.querySelector('[data-field="' + name + '"]'); }

function _closeEditor(card) {
  if (!card) return;
  var host = card.querySelector('.product-editor-host');
  if (host) host.innerHTML = '';
  card.classList.remove('editing');
  if (_productEditorOpen === card) _productEditorOpen = null;
}

function productEdit(btn) {
  var card = _cardOf(btn);
  if (!card) return;
  if (_productEditorOpen === card) { _closeEditor(card); return; }
  _closeEditor(_productEditorOpen);
  var p = _products[card.getAttribute('data-product-id')] || {};
  var host = card.querySelector('.product-editor-host');
  host.innerHTML =
    '<div class="product-editor">' +
    '<label>Title</label><input type="text" data-field="title">' +
    '<label>Description</label><textarea data-field="description"></textarea>' +
    '<label>SEO Title</label><input type="text" data-field="seo_title">' +
    '<label>SEO Description</label><textarea data-field="seo_description"></textarea>' +
    '<div class="product-editor-source is-hidden" data-field="source"></div>' +
    '<div class="product-editor-msg" data-field="msg"></div>' +
    '<div class="product-editor-actions">' +
    '<button type="button" class="btn btn-primary btn-xs" data-action="productSave" data-args="this" data-field="save">Save</button>' +
    '<button type="button" class="btn btn-xs" data-action="productCancel" data-args="this">Cancel</button>' +
    '<button type="button" class="btn btn-ghost btn-xs" data-action="productRegenerate" data-args="this" data-field="regen" title="Re-run AI copy generation (Pass 2)">Regenerate</button>' +
    '</div></div>';
  var description = _stripTags(p.body_html);
  _field(card, 'title').value = p.title || '';
  _field(card, 'description').value = description;
  _field(card, 'description').setAttribute('data-original', description);
  _field(card, 'seo_title').value = p.seo_title || '';
  _field(card, 'seo_description').value = p.seo_description || '';
  card.classList.add('editing');
  _productEditorOpen = card;
}

function productCancel(btn) { _closeEditor(_cardOf(btn)); }

function productSave(btn) {
  var card = _cardOf(btn);
  if (!card) return;
  var id = card.getAttribute('data-product-id');
  var msg = _field(card, 'msg');
  var title = _field(card, 'title').value.trim();
  if (!title) { msg.textContent = 'Title cannot be empty.'; return; }
  var descEl = _field(card, 'description');
  var description = descEl.value;
  var payload = {
    product_id: id,
    title: title,
    seo_title: _field(card, 'seo_title').value.trim(),
    seo_description: _field(card, 'seo_description').value.trim()
  };
  // The description is sent only when it changed, so a save never rewrites it from the
  // tag-stripped text of the editor.
  var changed = description !== descEl.getAttribute('data-original');
  if (changed) payload.body_html = _descriptionHtml(description.trim());
  var save = _field(card, 'save');
  save.disabled = true;
  save.textContent = 'Saving\u2026';
  msg.textContent = '';
  fetch('/api/products/update', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(payload)
  }).then(function (r) { return r.json(); }).then(function (d) {
    save.disabled = false;
    save.textContent = 'Save';
    if (!d || d.ok !== true) { msg.textContent = (d && d.error) || 'Save failed.'; return; }
    var p = _products[id] || {};
    p.title = title;
    if (changed) p.body_html = payload.body_html;
    p.seo_title = payload.seo_title;
    p.seo_description = payload.seo_description;
    card.querySelector('.product-title').textContent = title;
    card.querySelector('.product-snippet').textContent = _stripTags(p.body_html).slice(0, 160);
    if (Array.isArray(d.seo_errors) && d.seo_errors.length) {
      msg.textContent = 'Saved, but the SEO fields did not save: ' +
        d.seo_errors.map(function (e) { return e.error; }).join('; ');
      toast('Product saved, SEO fields failed.', 'warn');
      descEl.setAttribute('data-original', description);
      return;
    }
    _closeEditor(card);
    toast('Product saved.', 'ok');
  }).catch(function () {
    save.disabled = false;
    save.textContent = 'Save';
    msg.textContent = 'Network error - check connection.';
  });
}

function productRegenerate(btn) {
  var card = _cardOf(btn);
  if (!card) return;
  var msg = _field(card, 'msg');
  var regen = _field(card, 'regen');
  regen.disabled = true;
  regen.textContent = 'Generating\u2026';
  msg.textContent = '';
  fetch('/api/products/regenerate', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ product_id: card.getAttribute('data-product-id'), title: _field(card, 'title').value })
  }).then(function (r) { return r.json(); }).then(function (d) {
    regen.disabled = false;
    regen.textContent = 'Regenerate';
    if (!d || d.ok !== true) { msg.textContent = (d && d.error) || 'Regeneration failed.'; return; }
    _field(card, 'title').value = d.title || '';
    _field(card, 'description').value = d.description || '';
    _field(card, 'seo_title').value = d.seo_title || '';
    _field(card, 'seo_description').value = d.seo_description || '';
    var source = _field(card, 'source');
    if (d.source_file) {
      source.textContent = (d.source_matched ? 'Written from ' : 'No archived image matches this title; written from the newest archived image ') + d.source_file;
      _show(source);
    }
    toast('New copy generated - review and Save when ready.', 'ok');
  }).catch(function () {
    regen.disabled = false;
    regen.textContent = 'Regenerate';
    msg.textContent = 'Network error - check connection.';
  });
}

// A document rendered with the products page active shows it without a page switch: load it
// once the document is parsed, unless the page restore has already done so.
document.addEventListener('DOMContentLoaded', function () {
  var page = document.getElementById('page-products');
  var grid = _productGrid();
  if (page && page.classList.contains('active') && grid && !grid.innerHTML.trim()) loadProducts();
});
