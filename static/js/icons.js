/* Tovrane's own line icons (24 x 24, stroked in the current colour).
   createIcons() replaces every element carrying data-lucide="<name>" with its drawing. */
var tovraneIcons = (function () {
  'use strict';
  var SVG_NS = 'http://www.w3.org/2000/svg';
  // Each icon is a list of [element, attributes].
  var ICONS = {
    'arrow-down-to-line': [
      ['path', { d: 'M12 3v12' }], ['path', { d: 'M7 10l5 5 5-5' }], ['path', { d: 'M5 20h14' }]
    ],
    'compass': [
      ['circle', { cx: 12, cy: 12, r: 10 }],
      ['path', { d: 'M15.5 8.5l-2 5-5 2 2-5z' }]
    ],
    'store': [
      ['path', { d: 'M3 9l1.5-5h15L21 9z' }], ['path', { d: 'M4 9v11h16V9' }], ['path', { d: 'M10 20v-6h4v6' }]
    ],
    'hard-drive': [
      ['path', { d: 'M3 13l2.5-7h13L21 13' }], ['rect', { x: 2, y: 13, width: 20, height: 7, rx: 2 }],
      ['path', { d: 'M6 16.5h.01M9 16.5h.01' }]
    ],
    'printer': [
      ['path', { d: 'M6 9V3h12v6' }], ['path', { d: 'M6 17H5a2 2 0 0 1-2-2v-4a2 2 0 0 1 2-2h14a2 2 0 0 1 2 2v4a2 2 0 0 1-2 2h-1' }],
      ['rect', { x: 6, y: 14, width: 12, height: 7 }]
    ],
    'layout-template': [
      ['rect', { x: 3, y: 3, width: 18, height: 7, rx: 1 }], ['rect', { x: 3, y: 14, width: 9, height: 7, rx: 1 }],
      ['rect', { x: 16, y: 14, width: 5, height: 7, rx: 1 }]
    ],
    'package': [
      ['path', { d: 'M3 7l9-4 9 4v10l-9 4-9-4z' }], ['path', { d: 'M3 7l9 4 9-4' }], ['path', { d: 'M12 11v10' }]
    ],
    'file-text': [
      ['path', { d: 'M6 3h9l4 4v14H6z' }], ['path', { d: 'M15 3v4h4' }], ['path', { d: 'M9 12h7M9 16h7' }]
    ],
    'bar-chart-3': [
      ['path', { d: 'M3 3v18h18' }], ['path', { d: 'M8 17v-5M13 17V8M18 17v-8' }]
    ],
    'check': [
      ['path', { d: 'M20 6L9 17l-5-5' }]
    ],
    'share-2': [
      ['circle', { cx: 18, cy: 5, r: 3 }], ['circle', { cx: 6, cy: 12, r: 3 }], ['circle', { cx: 18, cy: 19, r: 3 }],
      ['path', { d: 'M8.6 10.5l6.8-4M8.6 13.5l6.8 4' }]
    ],
    'type': [
      ['path', { d: 'M4 7V4h16v3' }], ['path', { d: 'M12 4v16' }], ['path', { d: 'M9 20h6' }]
    ],
    'settings': [
      ['circle', { cx: 12, cy: 12, r: 3 }], ['circle', { cx: 12, cy: 12, r: 7 }],
      ['path', { d: 'M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1' }]
    ],
    'bell': [
      ['path', { d: 'M6 16v-5a6 6 0 0 1 12 0v5l2 2H4z' }], ['path', { d: 'M10 21h4' }]
    ],
    'user': [
      ['circle', { cx: 12, cy: 8, r: 4 }], ['path', { d: 'M4 21a8 8 0 0 1 16 0' }]
    ],
    'log-out': [
      ['path', { d: 'M9 21H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h4' }], ['path', { d: 'M16 17l5-5-5-5' }], ['path', { d: 'M21 12H9' }]
    ],
    'eye': [
      ['path', { d: 'M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z' }], ['circle', { cx: 12, cy: 12, r: 3 }]
    ],
    'eye-off': [
      ['path', { d: 'M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z' }], ['circle', { cx: 12, cy: 12, r: 3 }],
      ['path', { d: 'M3 3l18 18' }]
    ]
  };

  function build(name) {
    var parts = ICONS[name];
    if (!parts) return null;
    var svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('width', '24');
    svg.setAttribute('height', '24');
    svg.setAttribute('fill', 'none');
    svg.setAttribute('stroke', 'currentColor');
    svg.setAttribute('stroke-width', '2');
    svg.setAttribute('stroke-linecap', 'round');
    svg.setAttribute('stroke-linejoin', 'round');
    svg.setAttribute('aria-hidden', 'true');
    svg.setAttribute('focusable', 'false');
    svg.setAttribute('class', 'icon icon-' + name);
    parts.forEach(function (p) {
      var el = document.createElementNS(SVG_NS, p[0]);
      Object.keys(p[1]).forEach(function (k) { el.setAttribute(k, String(p[1][k])); });
      svg.appendChild(el);
    });
    return svg;
  }

  function createIcons() {
    var nodes = document.querySelectorAll('[data-lucide]');
    Array.prototype.forEach.call(nodes, function (node) {
      var svg = build(node.getAttribute('data-lucide'));
      if (svg && node.parentNode) node.parentNode.replaceChild(svg, node);
    });
  }

  return { createIcons: createIcons, build: build };
})();
