// Small local stand-ins for the vendor APIs the setup wizard and the template editors call
// (Gelato stores and templates, Printful stores and catalogue, Printify shops, blueprints,
// providers and variants). Each vendor gets its own server; every request is recorded as
// "METHOD /path?query" so a test can count them. A route may answer later (a promise).
import http from 'node:http';

export function serve(routes) {
  const seen = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      seen.push(`${req.method} ${req.url}`);
      const url = new URL(req.url, 'http://fake');
      for (const [method, re, fn] of routes) {
        const m = req.method === method && url.pathname.match(re);
        if (!m) continue;
        Promise.resolve(fn(m, url, body, req)).then(([status, payload]) => {
          res.writeHead(status, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify(payload));
        });
        return;
      }
      res.writeHead(404, { 'Content-Type': 'application/json' });
      res.end('{"error":"not found"}');
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    resolve({ server, seen, base: `http://127.0.0.1:${server.address().port}` });
  }));
}

export const GELATO_TEMPLATE_ID = '3f2c9a10-1b2c-4d5e-8f90-123456789abc';

export async function startVendorFakes() {
  const gelato = await serve([
    ['GET', /^\/v1\/stores$/, () => [200, { stores: [{ id: 'gst-1', name: 'Gallery <Store>' }] }]],
    ['GET', /^\/v1\/templates\/(.+)$/, (m) => (m[1] === GELATO_TEMPLATE_ID
      ? [200, { templateName: 'Museum Poster', variants: [], productType: 'poster' }]
      : [404, { message: 'no such template' }])],
  ]);
  const printful = await serve([
    ['GET', /^\/stores$/, () => [200, { result: [
      { id: 501, name: 'Etsy shop', type: 'etsy' }, { id: 777, name: 'API store', type: 'native' }] }]],
    ['GET', /^\/products$/, () => [200, { result: [
      { id: 1, title: 'Enhanced Matte Paper Poster', type: 'POSTER', image: '' },
      { id: 19, title: 'White Glossy Mug', type: 'MUG', image: '' }] }]],
    ['GET', /^\/products\/(\d+)$/, (m) => [200, { result: {
      product: { id: Number(m[1]), title: m[1] === '1' ? 'Enhanced Matte Paper Poster' : 'White Glossy Mug', image: '' },
      variants: [
        { id: 4011, name: '12x16', size: '12x16', color: '', price: '10.00', image: '' },
        { id: 4012, name: '18x24', size: '18x24', color: '', price: '', image: '' }] } }]],
  ]);
  // The shop list can be held back (holdShops() returns the function that lets it go).
  let shopsHeld = null;
  const printify = await serve([
    ['GET', /^\/v1\/shops\.json$/, async () => {
      if (shopsHeld) await shopsHeld;
      return [200, [{ id: 4242, title: 'Printify Shop' }]];
    }],
    ['GET', /^\/v1\/catalog\/blueprints\.json$/, () => [200, [
      { id: 282, title: 'Matte Vertical Poster', brand: 'Generic', model: 'P1', images: [] },
      { id: 6, title: 'Unisex Tee', brand: 'Bella', model: '3001', images: [] }]]],
    ['GET', /^\/v1\/catalog\/blueprints\/(\d+)\.json$/, (m) => [200, { id: Number(m[1]), title: 'Matte Vertical Poster' }]],
    ['GET', /^\/v1\/catalog\/blueprints\/(\d+)\/print_providers\.json$/, () => [200, [{ id: 99, title: 'Printer One' }]]],
    ['GET', /^\/v1\/catalog\/blueprints\/(\d+)\/print_providers\/(\d+)\/variants\.json$/, () => [200, {
      id: 99, title: 'Printer One', variants: [
        { id: 501, title: '11x14', placeholders: [{ position: 'front', width: 3300, height: 4200 }] },
        { id: 502, title: '16x20', placeholders: [{ position: 'front', width: 4800, height: 6000 }] }] }]],
    ['GET', /^\/v1\/shops\/(\d+)\/products\.json$/, () => [200, { data: [{ id: 'p1', blueprint_id: 282,
      print_provider_id: 99, variants: [{ id: 501, cost: 1250 }, { id: 502, cost: 1800 }] }] }]],
  ]);
  printify.holdShops = () => {
    let release;
    shopsHeld = new Promise((r) => { release = r; });
    return () => { shopsHeld = null; release(); };
  };
  const all = { gelato, printful, printify };
  return {
    ...all,
    redirects: {
      'ecommerce.gelatoapis.com': gelato.base,
      'api.printful.com': printful.base,
      'api.printify.com': printify.base,
    },
    close: () => Object.values(all).forEach((v) => v.server.close()),
  };
}
