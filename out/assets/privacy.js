// Outside the desktop app this page is still complete; it only says where it is shown.
document.getElementById("privacy-runtime").hidden = window.__TOVRANA_DESKTOP__ === true;
