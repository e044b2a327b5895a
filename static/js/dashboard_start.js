/* Dashboard start-up, after every page's own script has loaded. */
(function () {
  batchPollStatus().then(function (d) {
    if (!d || !d.ok || !(d.queued_count > 0)) return;
    _batchQueuedNames = (d.queued_names || []).slice();
    _show(document.getElementById('batch-schedule-card'));
    var select = document.getElementById('batch-rate');
    if (select && d.rate !== undefined && d.rate !== null) select.value = String(d.rate);
    _batchStartPoll();
  });
  _callIfDefined('bpInitialStatus');
  if (workerRunning) startLogStream();
  // Artwork waiting in incoming/ or processing/ (or failed) shows from the first reply.
  refreshQueue();
  if (window.location.hash) {
    try {
      history.replaceState(null, '', window.location.pathname + window.location.search);
    } catch (e) { /* address unchanged */ }
  }
  _dashboardShown();
  _callIfDefined('loadMorningBrief');
})();
