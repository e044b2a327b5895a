/* Small inline-SVG charts for the control panel's pages. Each function builds an <svg>
   element from plain numbers and returns it; the caller places it. Labels go in as text
   nodes (<title>), never as markup. Colours are CSS values such as 'var(--accent)'. */
(function () {
  'use strict';
  var SVG_NS = 'http://www.w3.org/2000/svg';

  function svgEl(name, attrs) {
    var el = document.createElementNS(SVG_NS, name);
    Object.keys(attrs || {}).forEach(function (k) { el.setAttribute(k, String(attrs[k])); });
    return el;
  }

  function num(v) {
    var n = Number(v);
    return isFinite(n) ? n : 0;
  }

  // Points of a line through the values in a width x height box with a padding: point i of
  // n at x = pad + i / (n - 1) * (width - 2 pad), y = height - pad - v / top * (height - 2 pad),
  // where top is the largest value (at least 1). Coordinates carry one decimal.
  function sparklinePoints(values, width, height, pad) {
    var n = values.length;
    if (n < 2) return '';
    var top = 1;
    values.forEach(function (v) { if (num(v) > top) top = num(v); });
    var spanX = width - 2 * pad;
    var spanY = height - 2 * pad;
    return values.map(function (v, i) {
      var x = pad + (i / (n - 1)) * spanX;
      var y = height - pad - (num(v) / top) * spanY;
      return x.toFixed(1) + ',' + y.toFixed(1);
    }).join(' ');
  }

  // A line chart of the values (null for fewer than two). opts: width (400), height (48),
  // pad (4), color ('var(--accent)'), strokeWidth (2), label (accessible name), cssHeight
  // (rendered height, default the height in pixels); the drawing stretches to its box's width.
  function sparkline(values, opts) {
    opts = opts || {};
    var width = opts.width || 400;
    var height = opts.height || 48;
    var pad = opts.pad === undefined ? 4 : opts.pad;
    var points = sparklinePoints(values || [], width, height, pad);
    if (!points) return null;
    var svg = svgEl('svg', {
      viewBox: '0 0 ' + width + ' ' + height,
      preserveAspectRatio: 'none',
      width: '100%',
      height: opts.cssHeight || height,
      role: 'img',
      'class': 'tv-chart tv-sparkline'
    });
    if (opts.label) {
      var title = svgEl('title');
      title.textContent = String(opts.label);
      svg.appendChild(title);
    }
    svg.appendChild(svgEl('polyline', {
      points: points,
      fill: 'none',
      stroke: opts.color || 'var(--accent)',
      'stroke-width': opts.strokeWidth || 2,
      'stroke-linejoin': 'round',
      'stroke-linecap': 'round',
      'vector-effect': 'non-scaling-stroke'
    }));
    return svg;
  }

  // One bar split into the shares of the items ([{label, value, color}]), widths in
  // proportion to the values; null when they sum to 0. opts: height (10), label.
  function shareBar(items, opts) {
    opts = opts || {};
    var height = opts.height || 10;
    var total = 0;
    (items || []).forEach(function (it) { total += Math.max(0, num(it.value)); });
    if (total <= 0) return null;
    var svg = svgEl('svg', {
      viewBox: '0 0 100 ' + height,
      preserveAspectRatio: 'none',
      width: '100%',
      height: height,
      role: 'img',
      'class': 'tv-chart tv-sharebar'
    });
    if (opts.label) {
      var t = svgEl('title');
      t.textContent = String(opts.label);
      svg.appendChild(t);
    }
    var x = 0;
    items.forEach(function (it, i) {
      var w = Math.max(0, num(it.value)) / total * 100;
      if (w <= 0) return;
      var rect = svgEl('rect', {
        x: x.toFixed(2), y: 0, width: w.toFixed(2), height: height,
        fill: it.color || shareColor(i)
      });
      var tip = svgEl('title');
      tip.textContent = String(it.label === undefined ? '' : it.label);
      rect.appendChild(tip);
      svg.appendChild(rect);
      x += w;
    });
    return svg;
  }

  function withTitle(svg, label) {
    if (label) {
      var t = svgEl('title');
      t.textContent = String(label);
      svg.appendChild(t);
    }
    return svg;
  }

  function clampPct(v) { return Math.max(0, Math.min(100, num(v))); }

  // A horizontal bar filled to value per cent (clamped to 0-100) over a faint track.
  // opts: color ('var(--accent)'), height (6), label.
  function meter(value, opts) {
    opts = opts || {};
    var height = opts.height || 6;
    var pct = clampPct(value);
    var svg = withTitle(svgEl('svg', {
      viewBox: '0 0 100 ' + height,
      preserveAspectRatio: 'none',
      width: '100%',
      height: height,
      role: 'img',
      'class': 'tv-chart tv-meter',
      'data-value': pct
    }), opts.label);
    svg.appendChild(svgEl('rect', { x: 0, y: 0, width: 100, height: height, rx: height / 2, fill: 'var(--border)' }));
    if (pct > 0) {
      svg.appendChild(svgEl('rect', {
        'class': 'tv-meter-fill', x: 0, y: 0, width: pct.toFixed(2), height: height, rx: height / 2,
        fill: opts.color || 'var(--accent)'
      }));
    }
    return svg;
  }

  // Length of the arc that shows value per cent of a circle of radius r.
  function arcLength(value, r) { return clampPct(value) / 100 * 2 * Math.PI * r; }

  // A score ring: a circle of opts.size pixels (72) with an opts.stroke-wide (4) border in
  // the colour, the part of the border up to the score drawn full, the rest faint; the score
  // in the colour above opts.caption ('/ 100'). A null score shows "--".
  function scoreRing(score, opts) {
    opts = opts || {};
    var size = opts.size || 72;
    var stroke = opts.stroke || 4;
    var color = opts.color || 'var(--accent)';
    var c = size / 2;
    var r = c - stroke / 2;
    var svg = withTitle(svgEl('svg', {
      viewBox: '0 0 ' + size + ' ' + size, width: size, height: size, role: 'img', 'class': 'tv-chart tv-ring'
    }), opts.label);
    svg.appendChild(svgEl('circle', { cx: c, cy: c, r: r, fill: 'none', stroke: color, 'stroke-opacity': 0.25,
      'stroke-width': stroke }));
    var has = score !== null && score !== undefined && isFinite(Number(score));
    if (has && num(score) > 0) {
      var full = 2 * Math.PI * r;
      svg.appendChild(svgEl('circle', {
        'class': 'tv-ring-arc', cx: c, cy: c, r: r, fill: 'none', stroke: color, 'stroke-width': stroke,
        'stroke-dasharray': arcLength(score, r).toFixed(2) + ' ' + full.toFixed(2),
        transform: 'rotate(-90 ' + c + ' ' + c + ')'
      }));
    }
    var value = svgEl('text', { x: c, y: c + 2, 'text-anchor': 'middle', fill: color, 'font-size': size * 0.3,
      'font-weight': 700, 'class': 'tv-ring-value' });
    value.textContent = has ? String(Math.round(num(score) * 10) / 10) : '--';
    svg.appendChild(value);
    var caption = svgEl('text', { x: c, y: c + size * 0.2, 'text-anchor': 'middle', fill: 'var(--muted)',
      'font-size': size * 0.14 });
    caption.textContent = opts.caption === undefined ? '/ 100' : String(opts.caption);
    svg.appendChild(caption);
    return svg;
  }

  // A half-circle gauge for a 0-100 value with the value written in its middle.
  // opts: color, width (120), label.
  function gauge(value, opts) {
    opts = opts || {};
    var width = opts.width || 120;
    var stroke = width / 12;
    var r = width / 2 - stroke / 2;
    var c = width / 2;
    var height = c + stroke;
    var svg = svgEl('svg', {
      viewBox: '0 0 ' + width + ' ' + height, width: width, height: height, role: 'img', 'class': 'tv-chart tv-gauge'
    });
    if (opts.label) svg.setAttribute('aria-label', String(opts.label));
    var arc = 'M ' + (c - r) + ' ' + c + ' A ' + r + ' ' + r + ' 0 0 1 ' + (c + r) + ' ' + c;
    svg.appendChild(svgEl('path', { d: arc, fill: 'none', stroke: 'var(--border)', 'stroke-width': stroke,
      'stroke-linecap': 'round' }));
    var pct = clampPct(value);
    if (pct > 0) {
      var half = Math.PI * r;
      svg.appendChild(svgEl('path', {
        'class': 'tv-gauge-fill', d: arc, fill: 'none', stroke: opts.color || 'var(--accent)', 'stroke-width': stroke,
        'stroke-linecap': 'round', 'stroke-dasharray': (pct / 100 * half).toFixed(2) + ' ' + half.toFixed(2)
      }));
    }
    var text = svgEl('text', { x: c, y: c - 2, 'text-anchor': 'middle', fill: opts.color || 'var(--accent)',
      'font-size': width * 0.22, 'font-weight': 700, 'class': 'tv-gauge-value' });
    text.textContent = String(Math.round(num(value)));
    svg.appendChild(text);
    return svg;
  }

  var SHARE_COLORS = ['var(--accent)', 'var(--warn)', 'var(--success)', 'var(--danger)', 'var(--muted)', 'var(--text-dim)'];
  function shareColor(i) { return SHARE_COLORS[i % SHARE_COLORS.length]; }

  window.TovraneCharts = {
    sparklinePoints: sparklinePoints,
    sparkline: sparkline,
    shareBar: shareBar,
    shareColor: shareColor,
    meter: meter,
    scoreRing: scoreRing,
    gauge: gauge
  };
})();
