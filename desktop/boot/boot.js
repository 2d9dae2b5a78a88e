// The boot page: status lines while the engine starts, and the error state with
// "Try again" and "Open the log" once the shell writes a failure text into #msg.
(function () {
  "use strict";

  var LINES = [
    "Waking the squad\u2026",
    "Checking the perimeter\u2026",
    "Loading weapons\u2026",
    "Listening to the trees\u2026"
  ];
  var TICK_MS = 1400;
  var RETRY_LOCK_MS = 3000;
  var FAILURE = "The engine";

  var body = document.body;
  var msg = document.getElementById("msg");
  var retry = document.getElementById("retry");
  var log = document.getElementById("log");
  var pic = document.getElementById("pic");
  var line = 0;
  var timer = null;

  function invoke(command) {
    var bridge = window.pelk;
    if (!bridge || typeof bridge.invoke !== "function") {
      return Promise.reject("The desktop bridge is not available.");
    }
    try {
      return Promise.resolve(bridge.invoke(command, {}));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function errorText(e) {
    if (typeof e === "string") return e;
    if (e && typeof e.message === "string") return e.message;
    return String(e);
  }

  function failed() {
    return (msg.textContent || "").indexOf(FAILURE) === 0;
  }

  function showError() {
    body.classList.add("err");
    if (timer !== null) {
      clearInterval(timer);
      timer = null;
    }
  }

  function tick() {
    if (failed()) {
      showError();
      return;
    }
    line = (line + 1) % LINES.length;
    msg.textContent = LINES[line];
  }

  if (pic) {
    pic.addEventListener("error", function () { pic.classList.add("missing"); });
    if (pic.complete && pic.naturalWidth === 0 && pic.getAttribute("src")) pic.classList.add("missing");
  }

  new MutationObserver(function () {
    if (failed()) showError();
  }).observe(msg, { childList: true, characterData: true, subtree: true });

  retry.addEventListener("click", function () {
    retry.disabled = true;
    body.classList.remove("err");
    msg.textContent = "Starting the engine again\u2026";
    invoke("engine_retry").catch(function () {});
    setTimeout(function () { retry.disabled = false; }, RETRY_LOCK_MS);
  });

  log.addEventListener("click", function () {
    invoke("open_log").catch(function (e) {
      msg.textContent = "The engine log couldn't be opened: " + errorText(e);
    });
  });

  if (failed()) showError();
  else timer = setInterval(tick, TICK_MS);
})();
