// Runs before anything else so that the first paint already has the right theme.
// Keep in step with startupMode() in src/app/core/theme.service.ts.
(function () {
  try {
    var mode = localStorage.getItem('kelo_theme_mode') || localStorage.getItem('theme') || 'dark';
    var dark = mode === 'dark' || (mode === 'system' && window.matchMedia('(prefers-color-scheme: dark)').matches);
    if (dark) document.documentElement.classList.add('dark');
  } catch (e) {
    document.documentElement.classList.add('dark');
  }
})();
