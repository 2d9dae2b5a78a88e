// The splash page: without its picture it shows the dots and the wordmark instead.
(function () {
  "use strict";
  var pic = document.getElementById("pic");
  function bare() { document.body.classList.add("bare"); }
  if (!pic) return bare();
  pic.addEventListener("error", bare);
  if (pic.complete && pic.naturalWidth === 0) bare();
})();
