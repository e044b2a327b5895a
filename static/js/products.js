/* Products page: the newest Shopify products with inline copy edits and regenerated copy;
   the catalogue workbook's rows when Shopify cannot be reached. */

var _products = {};          // Shopify products by id, as loaded
var _productEditorOpen = null;

function _productGrid() { return document.getElementById('product-grid'); }

function _gridMessage(text) {
  var grid = _productGrid();
  if (grid) grid.innerHTML = '<div class="product-grid-msg">' + escHtml(text) + '</div>';
}

// Product HTML is parsed in an inert document: nothing in it runs or loads while it is read.
// Event-handler attributes are renamed inside each tag first (they are never kept), so the
// parse itself does not trip the page's script policy.
function _parseHtml(html) {
  var text = String(html || '').replace(/<[A-Za-z][^>]*>/g, function (tag) {
    return tag.replace(/([\s/])on([A-Za-z]+\s*=)/g, '$1data-dropped-on$2');
  });
  return new DOMParser().parseFromString('<body>' + text + '</body>', 'text/html').body;
}

var _BLOCK_TAGS = /^(P|DIV|UL|OL|LI|H[1-6]|BLOCKQUOTE|HR|TABLE|TR|SECTION)$/;

// The description's text as the artist reads it: blocks and line breaks keep words apart.
function _stripTags(html) {
  var out = [];
  (function walk(node) {
    for (var c = node.firstChild; c; c = c.nextSibling) {
      if (c.nodeType === 3) out.push(c.nodeValue);
      else if (c.nodeType === 1) {
        if (c.tagName === 'SCRIPT' || c.tagName === 'STYLE') continue;
        var block = _BLOCK_TAGS.test(c.tagName) || c.tagName === 'BR';
        if (block) out.push(' ');
        walk(c);
        if (block) out.push(' ');
      }
    }
  })(_parseHtml(html));
  return out.join('').replace(/\s+/g, ' ').trim();
}

// The tags the description editor keeps: those the copy engine writes (paragraphs, the details
// block with its heading and list) and the inline formatting and links artists add in Shopify.
// Anything else is unwrapped to its text; scripts, styles and embedded objects are dropped.
var _KEPT_TAGS = /^(P|BR|DIV|H2|H3|H4|UL|OL|LI|STRONG|B|EM|I|U|A|BLOCKQUOTE)$/;
var _DROPPED_TAGS = /^(SCRIPT|STYLE|IFRAME|OBJECT|EMBED|TEMPLATE|NOSCRIPT|svg|math)$/i;

function _safeHref(href) {
  var h = String(href || '').trim();
  return /^(https?:|mailto:|\/|#)/i.test(h) ? h : '';
}

// Of a kept element's attributes only the class, and a link's safe address, title, target and
// rel stay.
function _keptAttribute(el, a) {
  if (a.name === 'class') return true;
  if (el.tagName !== 'A') return false;
  if (a.name === 'href') return !!_safeHref(a.value);
  return a.name === 'title' || a.name === 'target' || a.name === 'rel';
}

function _cleanNode(node) {
  var c = node.firstChild;
  while (c) {
    var next = c.nextSibling;
    if (c.nodeType === 1) {
      if (_DROPPED_TAGS.test(c.tagName)) {
        node.removeChild(c);
      } else if (!_KEPT_TAGS.test(c.tagName)) {
        _cleanNode(c);
        while (c.firstChild) node.insertBefore(c.firstChild, c);
        node.removeChild(c);
      } else {
        Array.prototype.slice.call(c.attributes).forEach(function (a) {
          if (!_keptAttribute(c, a)) c.removeAttribute(a.name);
        });
        _cleanNode(c);
      }
    } else if (c.nodeType !== 3) {
      node.removeChild(c);
    }
    c = next;
  }
  return node;
}

// The description HTML limited to the kept tags, as the editor shows and saves it.
function _cleanDescriptionHtml(html) {
  return _cleanNode(_parseHtml(html)).innerHTML;
}

// Plain text (a regenerated description) as HTML: text escaped, line breaks as <br>, one paragraph.
function _descriptionHtml(text) {
  return '<p>' + escHtml(text).replace(/\r\n|\r|\n/g, '<br>') + '</p>';
}

// A regenerated description replaces the description's first paragraph, so the details block
// and anything the artist added after it stay.
function _withNewLead(html, text) {
  var body = _parseHtml(html);
  var lead = _parseHtml(_descriptionHtml(text)).firstChild;
  var first = body.firstElementChild;
  if (first && first.tagName === 'P') body.replaceChild(lead, first);
  else body.insertBefore(lead, body.firstChild);
  return body.innerHTML;
}

// What of the original the editor does not keep, named for the artist before a changed
// description leaves it out: the elements ("img elements", "span elements") and the attributes
// of kept elements ("style attributes").
function _unkeptTags(html) {
  var elements = {};
  var attributes = {};
  var insideDropped = function (el) {
    for (var p = el.parentElement; p; p = p.parentElement) if (_DROPPED_TAGS.test(p.tagName)) return true;
    return false;
  };
  Array.prototype.forEach.call(_parseHtml(html).querySelectorAll('*'), function (el) {
    if (insideDropped(el)) return;
    if (!_KEPT_TAGS.test(el.tagName)) {
      elements[el.tagName.toLowerCase() + ' elements'] = true;
      return;
    }
    Array.prototype.forEach.call(el.attributes, function (a) {
      if (!_keptAttribute(el, a)) attributes[a.name.toLowerCase() + ' attributes'] = true;
    });
  });
  return Object.keys(elements).concat(Object.keys(attributes));
}

function _editorHtml(el) {
  var html = _cleanNode(el.cloneNode(true)).innerHTML;
  return _stripTags(html) ? html : '';
}

function productFormat(btn) {
  var card = _cardOf(btn);
  if (!card) return;
  var editor = _field(card, 'description');
  editor.focus();
  var command = btn.getAttribute('data-command');
  document.execCommand(command, false, null);
}

function loadProducts() {
  _productEditorOpen = null;
  _gridMessage('Loading from Shopify\u2026');
  fetch('/api/products/shopify').then(function (r) {
    return r.json().catch(function () { return { ok: false }; });
  }).then(function (d) {
    // The panel's own limit: Shopify was not asked, and the list waits for the artist.
    var limited = panelLimitText(d);
    if (limited) { _gridMessage('Products not loaded: ' + limited + '.'); return; }
    if (!d || d.ok !== true) { _loadCatalogueProducts(); return; }
    _renderShopifyProducts(d.products || [], d.seo_error);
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
    // Every language model failed for its drop: the copy is the fallback until the artist saves new copy.
    (p.fallback_copy ? '<div class="product-fallback">Published with fallback copy \u00B7 Edit, then Regenerate and Save</div>' : '') +
    '<div class="product-meta">' + (p.product_type ? escHtml(p.product_type) + ' \u00B7 ' : '') +
    (published ? escHtml(String(p.published_at).slice(0, 10)) + ' <span class="product-dot published" title="Published"></span>'
               : '<span class="product-dot" title="Draft"></span>') + '</div>' +
    '<div><button type="button" class="btn btn-ghost btn-xs" data-action="productEdit" data-args="this">Edit</button></div>' +
    '<div class="product-editor-host"></div>' +
    '</div>';
}

function _renderShopifyProducts(list, seoError) {
  _products = {};
  var grid = _productGrid();
  if (!grid) return;
  if (!list.length) { _gridMessage('No products in your Shopify store yet.'); return; }
  list.forEach(function (p) { _products[String(p.id)] = p; });
  // The SEO fields were not read: they show empty, and a save leaves them as they are in Shopify.
  var note = seoError ? '<div class="product-seo-note" role="status">SEO titles and descriptions could not be read from Shopify (' +
    escHtml(seoError) + '): their fields show empty and saving leaves them unchanged. Refresh to try again.</div>' : '';
  grid.innerHTML = note + list.map(_productCardHtml).join('');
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
  var uid = 'pe-' + String(card.getAttribute('data-product-id')).replace(/[^A-Za-z0-9_-]/g, '_');
  host.innerHTML =
    '<div class="product-editor">' +
    '<label for="' + uid + '-title">Title</label><input type="text" id="' + uid + '-title" data-field="title">' +
    '<span class="product-editor-label" id="' + uid + '-desc">Description</span>' +
    '<div class="product-editor-format" role="toolbar" aria-label="Description formatting" aria-controls="' + uid + '-description">' +
    '<button type="button" class="btn btn-ghost btn-xs" data-action="productFormat" data-args="this" data-command="bold" title="Bold"><b>B</b></button>' +
    '<button type="button" class="btn btn-ghost btn-xs" data-action="productFormat" data-args="this" data-command="italic" title="Italic"><i>I</i></button>' +
    '<button type="button" class="btn btn-ghost btn-xs" data-action="productFormat" data-args="this" data-command="insertUnorderedList" title="Bulleted list">\u2022 List</button>' +
    '</div>' +
    '<div class="product-editor-rich" contenteditable="true" role="textbox" aria-multiline="true" id="' + uid + '-description" aria-labelledby="' + uid + '-desc" data-field="description"></div>' +
    '<label for="' + uid + '-seo-title">SEO Title</label><input type="text" id="' + uid + '-seo-title" data-field="seo_title">' +
    '<label for="' + uid + '-seo-description">SEO Description</label><textarea id="' + uid + '-seo-description" data-field="seo_description"></textarea>' +
    '<div class="product-editor-source is-hidden" data-field="unkept"></div>' +
    '<div class="product-editor-source is-hidden" data-field="source"></div>' +
    '<div class="product-editor-msg" data-field="msg" role="status"></div>' +
    '<div class="product-editor-actions">' +
    '<button type="button" class="btn btn-primary btn-xs" data-action="productSave" data-args="this" data-field="save">Save</button>' +
    '<button type="button" class="btn btn-xs" data-action="productCancel" data-args="this">Cancel</button>' +
    '<button type="button" class="btn btn-ghost btn-xs" data-action="productRegenerate" data-args="this" data-field="regen" title="Re-run AI copy generation (Pass 2)">Regenerate</button>' +
    '<label class="field-hint product-editor-newtitle"><input type="checkbox" data-field="new_title"> with a new title</label>' +
    '</div></div>';
  // The formatting buttons act on the editor's selection, so pressing them must not take it away.
  host.querySelector('.product-editor-format').addEventListener('mousedown', function (ev) { ev.preventDefault(); });
  var descEl = _field(card, 'description');
  descEl.innerHTML = _cleanDescriptionHtml(p.body_html);
  // The editor's own serialisation of the loaded description: a save compares against it.
  descEl.setAttribute('data-original', _editorHtml(descEl));
  var unkept = _unkeptTags(p.body_html);
  if (unkept.length) {
    var note = _field(card, 'unkept');
    note.textContent = 'The description has parts this editor cannot keep (' + unkept.join(', ') +
      '): saving a changed description leaves them out; edit those in Shopify.';
    _show(note);
  }
  _field(card, 'title').value = p.title || '';
  _field(card, 'seo_title').value = p.seo_title || '';
  _field(card, 'seo_description').value = p.seo_description || '';
  try { document.execCommand('defaultParagraphSeparator', false, 'p'); } catch (e) { /* older engines */ }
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
  var description = _editorHtml(descEl);
  var payload = {
    product_id: id,
    title: title,
    seo_title: _field(card, 'seo_title').value.trim(),
    seo_description: _field(card, 'seo_description').value.trim()
  };
  // The description is sent only when it changed, so a save never rewrites a description the
  // artist did not touch (nor drops what the editor does not keep).
  var changed = description !== descEl.getAttribute('data-original');
  if (changed) payload.body_html = description;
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
    if (changed) {
      p.body_html = payload.body_html;
      p.fallback_copy = false;
      var mark = card.querySelector('.product-fallback');
      if (mark) mark.remove();
    }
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
    body: JSON.stringify({ product_id: card.getAttribute('data-product-id'), title: _field(card, 'title').value,
      new_title: _field(card, 'new_title').checked === true })
  }).then(function (r) { return r.json(); }).then(function (d) {
    regen.disabled = false;
    regen.textContent = 'Regenerate';
    if (!d || d.ok !== true) { msg.textContent = (d && d.error) || 'Regeneration failed.'; return; }
    // The product keeps its title unless the artist asked for a new one.
    if (d.title) _field(card, 'title').value = d.title;
    var descEl = _field(card, 'description');
    descEl.innerHTML = _cleanDescriptionHtml(_withNewLead(_editorHtml(descEl), d.description || ''));
    _field(card, 'seo_title').value = d.seo_title || '';
    _field(card, 'seo_description').value = d.seo_description || '';
    var source = _field(card, 'source');
    if (d.source_file) {
      source.textContent = 'Written from ' + d.source_file + (d.source_matched === 'tag' || d.source_matched === 'drop'
        ? ', the artwork this product was made from'
        : ', the archived image its title names (' + (d.tags_read === false
          ? 'the product\'s tags were not read: no Shopify store is connected)' : 'the product carries no artwork tag)'));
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
