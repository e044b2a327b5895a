// Tovrane service worker. It exists so the panel can be installed as an app; it keeps
// no cache, so every page and script always comes fresh from the program.
self.addEventListener('install', function () { self.skipWaiting(); });
self.addEventListener('activate', function (event) { event.waitUntil(self.clients.claim()); });
