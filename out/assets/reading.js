// The Reading area: the signed-in user's library, a viewer for PDF books (pdf.js, embedded
// under /pdfjs/) and images that keeps the reader's place, and text taken out of images.
(function () {
  "use strict";

  const { TovranaPage: P, TovranaBridge: B, TovranaUI: U, TovranaSession: S } = window;
  const $ = P.$;

  const BOOK_EXTENSIONS = ["pdf", "epub"];
  const IMAGE_EXTENSIONS = ["png", "jpg", "jpeg", "gif", "webp", "bmp"];
  const IMAGE_TYPES = { png: "image/png", jpg: "image/jpeg", jpeg: "image/jpeg", gif: "image/gif",
    webp: "image/webp", bmp: "image/bmp" };
  // The library is written to disk on every save: twice a second keeps it light.
  const SAVE_EVERY_MS = 500;

  const out = $("reading-out");
  const list = $("reading-list");

  function extensionOf(name) {
    const base = P.basename(name);
    const dot = base.lastIndexOf(".");
    return dot > 0 ? base.slice(dot + 1).toLowerCase() : "";
  }

  // ---- pdf.js, loaded on first use ----------------------------------------------------

  // One worker serves every book: starting a worker for each book opened costs more than
  // parsing a small one.
  let pdfjs = null;
  async function loadPdfjs() {
    if (!pdfjs) {
      pdfjs = import("/pdfjs/pdf.min.mjs").then((lib) => {
        lib.GlobalWorkerOptions.workerSrc = "/pdfjs/pdf.worker.min.mjs";
        return { lib, worker: new lib.PDFWorker({ name: "tovrana-reader" }) };
      });
      pdfjs.catch(() => { pdfjs = null; });
    }
    return pdfjs;
  }

  // A PDF book is read by ranges from its asset URL, only the parts the pages shown need, so a
  // big book shows its first page without the whole file moved into the page and parsed first.
  // pdf.js itself sends Range requests only over http(s) and would take the whole file from the
  // asset scheme, so a range transport fetches the parts it asks for. A part of 256 KiB holds a
  // few pages of most books: fewer trips for the first page, and the next pages often come with it.
  const RANGE_CHUNK = 262144;

  // The size of the file at `url`, or null when the asset scheme does not serve it (outside the
  // asset scope, gone, empty): the viewer then reads it through the backend, as images are read.
  async function rangedSize(url) {
    try {
      const head = await fetch(url, { method: "HEAD", cache: "no-store" });
      const size = head.ok ? Number(head.headers.get("Content-Length")) : NaN;
      return size > 0 ? size : null;
    } catch (_) {
      return null;
    }
  }

  // pdf.js's parameters that read the file at `url`, of `size` bytes, part by part; `read` hears
  // the size of each part, `lost` why a part could not be read (pdf.js would wait for ever).
  function rangedSource(lib, url, size, { read, lost }) {
    const range = new lib.PDFDataRangeTransport(size, null, true);
    const reads = new AbortController();
    range.requestDataRange = (begin, end) => {
      fetch(url, { headers: { Range: "bytes=" + begin + "-" + (end - 1) }, cache: "no-store", signal: reads.signal })
        .then((res) => {
          if (res.status === 404) throw new Error("the file is no longer on disk.");
          if (res.status !== 206) throw new Error("the file could not be read (status " + res.status + ").");
          return res.arrayBuffer();
        })
        .then((part) => {
          if (part.byteLength !== end - begin) throw new Error("the file changed while it was read.");
          if (reads.signal.aborted) return;
          read(part.byteLength);
          range.onDataRange(begin, new Uint8Array(part));
        })
        .catch((e) => {
          if (!reads.signal.aborted) lost(e && e.name !== "TypeError" ? e.message : "the file could not be read.");
        });
    };
    range.abort = () => reads.abort();
    return { range, disableAutoFetch: true, disableStream: true, rangeChunkSize: RANGE_CHUNK };
  }

  // ---- the viewer -------------------------------------------------------------------

  const viewer = {
    box: $("reader"),
    view: $("reader-view"),
    canvas: $("reader-canvas"),
    image: $("reader-image"),
    title: $("reader-title"),
    pageInput: $("reader-page"),
    pageCount: $("reader-count"),
    book: null,
    doc: null,
    page: 1,
    pages: 0,
    // pdf.js's loading task of the book: destroying it ends the document too.
    loading: null,
    // What the book's parts came to so far, when it is read by ranges.
    bytesRead: 0,
    renderTask: null,
    spare: null,
    imageUrl: null,
    // Guards against a slower, older open or render finishing after a newer one.
    generation: 0,
    saveTimer: null,
    savePending: false,
    lastSave: 0,
    timings: { open: null, turn: null },

    setState(state) {
      this.box.dataset.state = state;
      this.box.hidden = state === "closed";
    },

    async open(book) {
      const started = performance.now();
      await this.close();
      const mine = ++this.generation;
      this.book = book;
      this.title.textContent = book.originalName;
      this.setState("loading");
      // The viewer sits below the library, often off screen when a book is opened.
      U.reveal(this.box);
      P.show(out, "Opening " + book.originalName + "…", "muted");
      const position = book.lastPosition || { page: 1, scroll: 0 };
      if (book.type === "pdf") {
        const url = book.assetUrl || B.assetUrl(book.filePath);
        const size = await rangedSize(url);
        if (mine !== this.generation) return;
        if (size) {
          await this.openPdf({ ranged: { url, size } }, position, mine);
          this.opened(book, started, mine);
          return;
        }
      }
      let bytes;
      try {
        bytes = await B.call("reading_read_file", { id: book.id });
      } catch (e) {
        if (mine === this.generation) this.fail("Cannot open " + book.originalName + ": " + B.errorText(e));
        return;
      }
      if (mine !== this.generation) return;
      if (book.type === "pdf") await this.openPdf({ data: new Uint8Array(bytes) }, position, mine);
      else if (book.type === "image") await this.openImage(bytes, position, mine);
      else this.fail(book.originalName + " is an EPUB book: this viewer shows PDF books and images.");
      this.opened(book, started, mine);
    },

    opened(book, started, mine) {
      if (mine === this.generation && this.box.dataset.state === "open") {
        this.timings.open = performance.now() - started;
        P.show(out, "Reading " + book.originalName + ".", "");
      }
    },

    // `source`: pdf.js's parameters that give the file, or `ranged`: the asset URL and size of
    // a file read part by part.
    async openPdf(source, position, mine) {
      let doc;
      try {
        const { lib, worker } = await loadPdfjs();
        this.bytesRead = 0;
        const params = source.ranged
          ? rangedSource(lib, source.ranged.url, source.ranged.size, {
            read: (n) => { if (mine === this.generation) this.bytesRead += n; },
            lost: (why) => this.partLost(mine, why),
          })
          : source;
        if (mine !== this.generation) return;
        // Glyphs drawn from their outlines: turning each embedded font into a web font first
        // took longer than all the rest of drawing a book's first page.
        this.loading = lib.getDocument({ ...params, worker, isEvalSupported: false, disableFontFace: true });
        doc = await this.loading.promise;
      } catch (e) {
        if (mine === this.generation && this.box.dataset.state !== "error")
          this.fail("This PDF cannot be shown: " + (e && e.message ? e.message : B.errorText(e)));
        return;
      }
      if (mine !== this.generation) {
        doc.destroy();
        return;
      }
      this.doc = doc;
      this.pages = doc.numPages;
      this.pageCount.textContent = String(this.pages);
      this.pageInput.max = String(this.pages);
      this.canvas.hidden = false;
      this.image.hidden = true;
      this.setState("open");
      const first = Math.min(Math.max(1, position.page || 1), this.pages);
      // The first page is drawn off screen and put in whole, as a page turned to is.
      this.prepare(first);
      await this.show(first, position.scroll || 0);
    },

    async openImage(bytes, position, mine) {
      const type = IMAGE_TYPES[extensionOf(this.book.originalName)] || "";
      this.imageUrl = URL.createObjectURL(new Blob([bytes], { type }));
      this.image.src = this.imageUrl;
      this.canvas.hidden = true;
      this.image.hidden = false;
      try {
        await this.image.decode();
      } catch (_) {
        if (mine === this.generation) this.fail(this.book.originalName + " is not an image this viewer can show.");
        return;
      }
      if (mine !== this.generation) return;
      this.page = 1;
      this.pages = 1;
      this.pageCount.textContent = "1";
      this.pageInput.value = "1";
      this.setState("open");
      this.restoreScroll(position.scroll || 0);
      this.box.dataset.page = "1";
      this.box.dataset.rendered = "1";
    },

    pageWidth() {
      return Math.max(200, this.view.clientWidth - 24);
    },

    // Draws page n into `canvas` at the viewer's width; answers the width and the render task.
    async paint(canvas, n) {
      const page = await this.doc.getPage(n);
      const base = page.getViewport({ scale: 1 });
      const width = this.pageWidth();
      const viewport = page.getViewport({ scale: width / base.width });
      const ratio = window.devicePixelRatio || 1;
      canvas.width = Math.floor(viewport.width * ratio);
      canvas.height = Math.floor(viewport.height * ratio);
      canvas.style.width = Math.floor(viewport.width) + "px";
      canvas.style.height = Math.floor(viewport.height) + "px";
      const task = page.render({
        canvasContext: canvas.getContext("2d"),
        viewport,
        transform: ratio !== 1 ? [ratio, 0, 0, ratio, 0, 0] : null,
      });
      return { width, task };
    },

    // The next page is drawn off screen while the reader reads this one, so turning forward
    // only has to swap it in.
    prepare(n) {
      this.dropSpare();
      if (!this.doc || n > this.pages) return;
      const canvas = document.createElement("canvas");
      const spare = { n, canvas, width: 0, task: null };
      spare.done = this.paint(canvas, n).then(({ width, task }) => {
        spare.width = width;
        spare.task = task;
        return task.promise;
      }).then(() => true, () => false);
      this.spare = spare;
    },

    dropSpare() {
      if (this.spare && this.spare.task) this.spare.task.cancel();
      this.spare = null;
    },

    // Draws one page to fit the viewer's width, then puts the scroll where it was.
    async show(n, scroll) {
      if (!this.doc) return;
      const started = performance.now();
      const mine = this.generation;
      if (this.renderTask) this.renderTask.cancel();
      this.page = n;
      this.pageInput.value = String(n);
      this.box.dataset.page = String(n);
      const spare = this.spare && this.spare.n === n ? this.spare : null;
      this.spare = null;
      const width = this.pageWidth();
      if (spare && (await spare.done) && spare.width === this.pageWidth()) {
        if (mine !== this.generation || n !== this.page) return;
        spare.canvas.id = this.canvas.id;
        this.canvas.replaceWith(spare.canvas);
        this.canvas = spare.canvas;
      } else {
        if (spare && spare.task) spare.task.cancel();
        const { task } = await this.paint(this.canvas, n);
        if (mine !== this.generation || n !== this.page) {
          task.cancel();
          return;
        }
        this.renderTask = task;
        try {
          await task.promise;
        } catch (e) {
          if (e && e.name === "RenderingCancelledException") return;
          throw e;
        } finally {
          if (this.renderTask === task) this.renderTask = null;
        }
        if (mine !== this.generation || n !== this.page) return;
      }
      this.restoreScroll(scroll);
      this.drawnWidth = width;
      this.box.dataset.rendered = String(n);
      this.timings.turn = performance.now() - started;
      this.scheduleSave();
      // The next page is drawn once this one is on screen, so that drawing it ahead does not
      // compete with the frame that shows this one.
      requestAnimationFrame(() => setTimeout(() => {
        if (mine === this.generation && this.page === n && !this.spare) this.prepare(n + 1);
      }));
    },

    // Scroll is kept as a share of the page's scrollable height, so it lands on the same
    // line when the window has another size.
    scrollShare() {
      const room = this.view.scrollHeight - this.view.clientHeight;
      return room > 0 ? Math.min(1, Math.max(0, this.view.scrollTop / room)) : 0;
    },

    restoreScroll(share) {
      const room = this.view.scrollHeight - this.view.clientHeight;
      this.view.scrollTop = room > 0 ? share * room : 0;
    },

    turn(delta) {
      if (!this.doc) return;
      const n = Math.min(Math.max(1, this.page + delta), this.pages);
      if (n !== this.page) this.show(n, 0).catch((e) => this.fail("Cannot show page " + n + ": " + B.errorText(e)));
    },

    scheduleSave() {
      if (!this.book) return;
      this.savePending = true;
      if (this.saveTimer) return;
      const wait = Math.max(0, SAVE_EVERY_MS - (Date.now() - this.lastSave));
      this.saveTimer = setTimeout(() => this.flushSave(), wait);
    },

    flushSave() {
      if (this.saveTimer) clearTimeout(this.saveTimer);
      this.saveTimer = null;
      if (!this.book || !this.savePending) return Promise.resolve();
      this.savePending = false;
      this.lastSave = Date.now();
      const book = this.book;
      const position = { page: this.page, scroll: this.scrollShare() };
      book.lastPosition = position;
      return B.call("reading_save_position", { id: book.id, page: position.page, scroll: position.scroll })
        .then(() => {
          this.box.dataset.saved = position.page + ":" + position.scroll.toFixed(4);
          const when = list.querySelector('li[data-id="' + CSS.escape(book.id) + '"] .when');
          if (when) when.textContent = "read just now, page " + position.page;
        })
        .catch((e) => P.show(out, "Your place in " + book.originalName + " was not saved: " + B.errorText(e), "err"));
    },

    // A part of the open book could not be read: the viewer says so instead of waiting.
    partLost(mine, why) {
      if (mine !== this.generation || !this.book) return;
      this.fail("Cannot read " + this.book.originalName + ": " + why);
      if (this.loading && !this.doc) this.loading.destroy();
    },

    fail(text) {
      this.setState("error");
      this.box.dataset.error = text;
      P.show(out, text, "err");
      U.reveal(out);
    },

    async close() {
      this.generation++;
      await this.flushSave();
      if (this.renderTask) this.renderTask.cancel();
      this.renderTask = null;
      this.dropSpare();
      // A book still loading stops reading its parts.
      if (this.doc) this.doc.destroy();
      else if (this.loading) this.loading.destroy();
      if (this.imageUrl) URL.revokeObjectURL(this.imageUrl);
      this.doc = null;
      this.loading = null;
      this.imageUrl = null;
      this.book = null;
      this.pages = 0;
      this.bytesRead = 0;
      this.drawnWidth = 0;
      // The page drawn last is let go: a closed viewer keeps no page of pixels, and the next
      // book does not open on a page of this one.
      this.canvas.width = 0;
      this.canvas.height = 0;
      delete this.box.dataset.page;
      delete this.box.dataset.rendered;
      delete this.box.dataset.error;
      this.image.removeAttribute("src");
      this.setState("closed");
    },
  };

  viewer.view.addEventListener("scroll", () => viewer.scheduleSave(), { passive: true });
  // A new window size draws the page again to the new width, on the same line; a page
  // drawn ahead at the old width is not used.
  let resizeTimer = null;
  new ResizeObserver(() => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => {
      if (!viewer.doc || viewer.box.dataset.state !== "open" || !viewer.drawnWidth) return;
      if (viewer.pageWidth() === viewer.drawnWidth) return;
      viewer.show(viewer.page, viewer.scrollShare())
        .catch((e) => viewer.fail("Cannot show page " + viewer.page + ": " + B.errorText(e)));
    }, 100);
  }).observe(viewer.view);
  U.onClick("reader-prev", () => viewer.turn(-1));
  U.onClick("reader-next", () => viewer.turn(1));
  U.onClick("reader-close", () => viewer.close());
  viewer.pageInput.addEventListener("change", () => {
    const n = parseInt(viewer.pageInput.value, 10);
    if (viewer.doc && n >= 1 && n <= viewer.pages) viewer.show(n, 0);
    else viewer.pageInput.value = String(viewer.page);
  });
  viewer.view.addEventListener("keydown", (e) => {
    if (e.key === "ArrowRight" || e.key === "PageDown") viewer.turn(1);
    else if (e.key === "ArrowLeft" || e.key === "PageUp") viewer.turn(-1);
    else return;
    e.preventDefault();
  });
  // A place reached just before the window closes is still kept.
  window.addEventListener("pagehide", () => viewer.flushSave());

  // ---- the library ------------------------------------------------------------------

  function bookLine(b) {
    const page = b.lastPosition ? ", page " + b.lastPosition.page : "";
    const when = b.lastReadAt ? "read " + P.formatWhen(b.lastReadAt) + page : "added " + P.formatWhen(b.addedAt) + ", not opened yet";
    const actions = P.el("span", { class: "actions" }, []);
    const li = P.el("li", { "data-id": b.id }, [
      P.el("span", { class: "name", text: b.originalName, title: b.originalName }),
      P.el("span", { class: "kind", text: b.type.toUpperCase() }),
      P.el("span", { class: "muted when", text: when, title: b.lastReadAt || b.addedAt }),
      actions,
    ]);
    actions.append(
      P.el("button", { class: "btn small", type: "button", text: "Open", "aria-label": "Open " + b.originalName,
        onclick: () => viewer.open(b) }),
      P.el("button", { class: "btn small", type: "button", text: "Delete", "aria-label": "Delete " + b.originalName,
        onclick: () => U.confirmInline(li, "Delete " + b.originalName + "?", () => remove(b)) }));
    return li;
  }

  async function refresh() {
    await S.ready();
    if (!S.userId()) {
      list.replaceChildren();
      P.show(out, "Sign in from the Account area to keep your own library.", "muted");
      return;
    }
    const r = await U.run($("reading-refresh"), out, "reading_list_books", {}, (books) => {
      list.replaceChildren(...books.map(bookLine));
      return books.length ? books.length + (books.length === 1 ? " book." : " books.") : "The library is empty: import a book.";
    });
    return r;
  }

  async function remove(b) {
    if (viewer.book && viewer.book.id === b.id) await viewer.close();
    const r = await U.run(null, out, "reading_delete_book", { id: b.id }, () => "Deleted " + b.originalName + ".");
    if (r.ok) {
      const li = list.querySelector('li[data-id="' + CSS.escape(b.id) + '"]');
      if (li) li.remove();
    }
  }

  // The viewer opens the file first, so a book it could never show is not stored. A file the
  // window may not read (outside the learner's own folders) is imported unchecked; the viewer
  // then says what is wrong when it is opened. Answers the viewer's reason, or null.
  async function viewerRefusal(srcPath, ext) {
    let bytes;
    try {
      const res = await fetch(B.assetUrl(srcPath));
      if (!res.ok) return null;
      bytes = await res.arrayBuffer();
    } catch (_) {
      return null;
    }
    let reason = null;
    if (ext === "pdf") {
      P.show(out, "Checking " + P.basename(srcPath) + "…", "muted");
      try {
        const { lib, worker } = await loadPdfjs();
        const doc = await lib.getDocument({ data: new Uint8Array(bytes), worker, isEvalSupported: false }).promise;
        try {
          await doc.getPage(1);
        } finally {
          doc.destroy();
        }
      } catch (e) {
        reason = (e && e.message) || B.errorText(e);
      }
    } else if (IMAGE_EXTENSIONS.includes(ext)) {
      const url = URL.createObjectURL(new Blob([bytes], { type: IMAGE_TYPES[ext] }));
      const image = new Image();
      image.src = url;
      try {
        await image.decode();
      } catch (_) {
        reason = bytes.byteLength ? "It is not an image the viewer can show." : "The file is empty (0 bytes).";
      } finally {
        URL.revokeObjectURL(url);
      }
    }
    return reason && !/[.!?]$/.test(reason) ? reason + "." : reason;
  }

  // The viewer shows PDF books and images only: an EPUB book is kept, not shown, so the learner
  // is asked first.
  function epubWanted(name) {
    return new Promise((resolve) => {
      const box = U.confirmInline($("reading-form"), "The viewer shows only PDFs and images: " + name +
        " would be kept in the library but not shown. Import it?", () => resolve(true), () => resolve(false));
      box.querySelector("button").focus();
    });
  }

  async function importPath(srcPath) {
    if (!srcPath.startsWith("/")) {
      P.show(out, "Enter an absolute path, starting with /.", "warn");
      return;
    }
    const name = P.basename(srcPath);
    const ext = extensionOf(name);
    if (!BOOK_EXTENSIONS.includes(ext) && !IMAGE_EXTENSIONS.includes(ext)) {
      P.show(out, name + " is not a book: choose a PDF, an EPUB or an image.", "err");
      return;
    }
    if (ext === "epub" && !(await epubWanted(name))) {
      P.show(out, name + " was not imported.", "muted");
      return null;
    }
    const refusal = await viewerRefusal(srcPath, ext);
    if (refusal) {
      P.show(out, "Not imported: the viewer cannot open " + name + ". " + refusal, "err");
      return null;
    }
    await S.ready();
    const r = await U.run($("reading-import"), out, "reading_import_file", { srcPath, originalName: name },
      (book) => "Imported " + book.originalName + ".");
    if (!r.ok && r.error === "Not authenticated") P.show(out, "Sign in from the Account area to import books.", "warn");
    if (r.ok) await refresh();
    return r;
  }

  U.onClick("reading-refresh", refresh);
  U.onSubmit("reading-form", () => importPath($("reading-path").value.trim()));
  U.onClick("reading-choose", async (btn) => {
    btn.disabled = true;
    let path = null;
    try {
      path = await U.pick({ title: "Import a book", filters: [
        { name: "Books and images", extensions: BOOK_EXTENSIONS.concat(IMAGE_EXTENSIONS) },
        { name: "PDF and EPUB books", extensions: BOOK_EXTENSIONS },
        { name: "Images", extensions: IMAGE_EXTENSIONS },
      ] });
    } catch (e) {
      U.showError(out, e);
    } finally {
      btn.disabled = false;
    }
    if (typeof path === "string") {
      $("reading-path").value = path;
      importPath(path);
    }
  });

  window.addEventListener(S.EVENT, async () => {
    await viewer.close();
    refresh();
  });

  // ---- text from images -------------------------------------------------------------

  const ocrOut = $("ocr-out");
  const ocrText = $("ocr-text");

  // The OCR program's own words (tesseract and its image library) for what went wrong, read as
  // the learner would want them; null for a text they do not give.
  function ocrProblem(raw) {
    if (raw === "OCR returned no text")
      return "No text was found in this image. Try a sharper or larger picture of printed text.";
    if (/^Tesseract not found/.test(raw))
      return "The OCR program (tesseract) is not installed on this computer, so text cannot be taken from images.";
    if (/(cannot read input file|^Cannot open the image file) .*No such file or directory/.test(raw)) return "There is no file at that path.";
    if (/(cannot read input file|^Cannot open the image file) .*Permission denied/.test(raw)) return "Tovrana is not allowed to read that file.";
    if (/Is a directory/.test(raw)) return "That path is a folder, not an image.";
    // A file the image library cannot read is taken for a list of image names, one a line.
    if (/^Not an image( file)?: |image file not found|Image file .* cannot be read|Unknown format|Unsupported image type|unknown format/i.test(raw))
      return "That file is not an image that can be read: it may hold text or other data under an image's name. " +
        "Choose a PNG, JPEG, GIF, WebP or BMP image.";
    if (/truncated file|failed to read first/i.test(raw)) return "That image file is empty or cut short.";
    if (/^(base64 decode|write tmp): /.test(raw)) return "The image could not be handed to the OCR program.";
    return null;
  }

  async function recognise(control, command, args) {
    ocrText.value = "";
    if (control) control.disabled = true;
    P.show(ocrOut, "Reading the text of the image…", "muted");
    let ok = false;
    try {
      const text = await B.call(command, args);
      ocrText.value = text;
      P.show(ocrOut, "Text found: " + text.length + " characters.", "");
      ok = true;
    } catch (e) {
      const raw = B.errorText(e);
      const worded = ocrProblem(raw);
      if (worded) U.showProblem(ocrOut, worded, raw, raw === "OCR returned no text" ? "warn" : "err");
      else U.showProblem(ocrOut, "The OCR program could not read this image.", raw);
    } finally {
      if (control) control.disabled = false;
    }
    $("ocr-speak").disabled = !ok;
    return { ok };
  }

  U.onSubmit("ocr-form", () => {
    const imagePath = $("ocr-path").value.trim();
    if (!imagePath.startsWith("/")) P.show(ocrOut, "Enter an absolute path, starting with /.", "warn");
    else recognise($("ocr-read"), "ocr_extract_text", { imagePath });
  });

  U.onClick("ocr-choose", async (btn) => {
    let path = null;
    try {
      path = await U.pick({ title: "Choose an image with text", filters: [{ name: "Images", extensions: IMAGE_EXTENSIONS }] });
    } catch (e) {
      U.showError(ocrOut, e);
    }
    if (typeof path !== "string") return;
    $("ocr-path").value = path;
    recognise(btn, "ocr_extract_text", { imagePath: path });
  });

  function base64Of(dataUrl) {
    return dataUrl.slice(dataUrl.indexOf(",") + 1);
  }

  // An image copied in another program reaches the paste event with no data at all in this web
  // view, so the clipboard itself is read then: the paste gesture is what lets the page read it.
  async function pastedImage(e) {
    const items = e.clipboardData ? Array.from(e.clipboardData.items) : [];
    const item = items.find((i) => i.kind === "file" && i.type.startsWith("image/"));
    if (item) return item.getAsFile();
    if (!navigator.clipboard || typeof navigator.clipboard.read !== "function") return null;
    for (const entry of await navigator.clipboard.read()) {
      const type = entry.types.find((t) => t.startsWith("image/"));
      if (type) return entry.getType(type);
    }
    return null;
  }

  $("ocr-paste").addEventListener("paste", async (e) => {
    e.preventDefault();
    let image;
    try {
      image = await pastedImage(e);
    } catch (err) {
      P.show(ocrOut, "The clipboard could not be read: " + B.errorText(err), "err");
      return;
    }
    if (!image) {
      P.show(ocrOut, "The clipboard holds no image: copy an image, then paste it here.", "warn");
      return;
    }
    const reader = new FileReader();
    reader.onload = () => recognise(null, "ocr_extract_text_base64", { imageBase64: base64Of(String(reader.result)) });
    reader.onerror = () => P.show(ocrOut, "The pasted image could not be read.", "err");
    reader.readAsDataURL(image);
  });

  U.onClick("reader-ocr", (btn) => {
    if (!viewer.book || viewer.box.dataset.state !== "open") return;
    const source = viewer.doc ? viewer.canvas.toDataURL("image/png") : null;
    if (source) recognise(btn, "ocr_extract_text_base64", { imageBase64: base64Of(source) });
    else recognise(btn, "ocr_extract_text", { imagePath: viewer.book.filePath });
  });

  // Read aloud by the Voices area, with the engine and voice the user chose there; the outcome
  // is shown here, where the learner pressed the button.
  U.onClick("ocr-speak", async (btn) => {
    const text = ocrText.value.trim();
    const voices = window.TovranaVoices;
    if (!text) {
      P.show(ocrOut, "There is no text to read aloud: take the text of an image first, or type it above.", "warn");
      return;
    }
    if (!voices) {
      P.show(ocrOut, "Reading aloud is not available in this window.", "err");
      return;
    }
    const field = $("voice-text");
    if (field) field.value = text;
    btn.disabled = true;
    P.show(ocrOut, "Preparing speech with " + voices.engineName() + "…", "muted");
    try {
      const r = await voices.speak(text);
      if (r.ok) P.show(ocrOut, r.message, "ok");
      else U.showProblem(ocrOut, "The text could not be read aloud. " + r.message, r.raw);
    } finally {
      btn.disabled = false;
    }
  });

  refresh();

  window.TovranaReader = Object.freeze({
    refresh,
    importPath,
    state: () => ({
      state: viewer.box.dataset.state,
      book: viewer.book ? viewer.book.id : null,
      page: viewer.page,
      pages: viewer.pages,
      rendered: viewer.box.dataset.rendered ? Number(viewer.box.dataset.rendered) : null,
      drawnWidth: viewer.drawnWidth || 0,
      bytesRead: viewer.bytesRead,
      scroll: viewer.scrollShare(),
      timings: Object.assign({}, viewer.timings),
    }),
  });
})();
