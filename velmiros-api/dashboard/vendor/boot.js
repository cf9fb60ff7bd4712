// Starts the dashboard once every script has registered itself.
(function () {
  function start() { window.VelmirosApp.start(); }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
