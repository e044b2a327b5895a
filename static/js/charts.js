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

  var SHARE_COLORS = ['var(--accent)', 'var(--warn)', 'var(--success)', 'var(--danger)', 'var(--muted)', 'var(--text-dim)'];
  function shareColor(i) { return SHARE_COLORS[i % SHARE_COLORS.length]; }

  window.TovraneCharts = {
    sparklinePoints: sparklinePoints,
    sparkline: sparkline,
    shareBar: shareBar,
    shareColor: shareColor
  };
})();
