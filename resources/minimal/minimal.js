(function () {
  document.getElementById('route').textContent = location.pathname;
  var shell = window.__KELO_SHELL__;
  if (!shell) return;
  shell.invoke('is_backend_ready').then(function (v) { document.getElementById('ready').textContent = String(v); });
  shell.invoke('get_log_dir').then(function (v) { document.getElementById('log-dir').textContent = v; });
  shell.listen('backend_ready', function () { document.getElementById('ready').textContent = 'true'; });
})();
