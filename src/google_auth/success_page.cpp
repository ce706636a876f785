/*
 * Builds the HTML page shown after the redirect by splicing the landing URL into two places: a
 * single-quoted href attribute and a script string literal. Each place gets its own escaping, so
 * the URL cannot close the attribute or the script element it sits in. The page's script navigates
 * to that URL by itself after one second. A click on the link or the close button tries to close
 * the tab.
 */
#include "src/google_auth/success_page.h"

#include "support/json.h"
#include "support/text.h"

namespace tovrana::google_auth {

namespace {

// The second argument is the apostrophe's replacement; it matters because the href it fills is
// delimited by single quotes.
std::string html_attribute(std::string_view text) {
    return escape_markup(text, "&#39;");
}

// A JSON string that cannot end the <script> element it stands in.
std::string script_string(std::string_view text) {
    const std::string encoded = json::string(text);
    std::string out;
    for (char c : encoded) {
        if (c == '<')
            out += "\\u003c";
        else
            out += c;
    }
    return out;
}

}  // namespace

std::string success_page(std::string_view landing_url) {
    // The page is fixed text in three pieces; kHead ends inside the opening quote of the link's
    // href, so whatever follows lands in the attribute value.
    constexpr std::string_view kHead = R"(<!doctype html>
<html lang="vi">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quenwick - Đăng nhập thành công</title>
<style>
  * { box-sizing: border-box; }
  html, body { margin: 0; min-height: 100%; }
  body {
    min-height: 100vh;
    display: flex;
    align-items: center;
    justify-content: center;
    padding: 24px;
    font-family: system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
    color: #f8fbff;
    background:
      radial-gradient(circle at 18% 20%, rgba(45, 212, 191, 0.18), transparent 42%),
      radial-gradient(circle at 82% 78%, rgba(34, 211, 238, 0.16), transparent 45%),
      linear-gradient(160deg, #08122a 0%, #122545 100%);
  }
  .card {
    width: 100%;
    max-width: 560px;
    padding: 40px 32px;
    border-radius: 22px;
    text-align: center;
    background: rgba(255, 255, 255, 0.06);
    border: 1px solid rgba(255, 255, 255, 0.12);
    box-shadow: 0 24px 60px rgba(0, 0, 0, 0.35);
    backdrop-filter: blur(12px);
  }
  .badge {
    width: 72px;
    height: 72px;
    margin: 0 auto 20px;
    border-radius: 50%;
    display: flex;
    align-items: center;
    justify-content: center;
    font-size: 36px;
    font-weight: 700;
    color: #08122a;
    background: linear-gradient(135deg, #2dd4bf, #22d3ee);
  }
  h1 { margin: 0 0 12px; font-size: 28px; line-height: 1.25; }
  p { margin: 0 0 10px; line-height: 1.6; color: #a8b7cf; }
  .brand { color: #f8fbff; font-weight: 600; }
  .actions {
    display: flex;
    flex-wrap: wrap;
    gap: 12px;
    justify-content: center;
    margin-top: 24px;
  }
  .btn {
    display: inline-block;
    padding: 12px 22px;
    border: 0;
    border-radius: 12px;
    font: inherit;
    font-weight: 600;
    text-decoration: none;
    cursor: pointer;
  }
  .btn-primary { color: #08122a; background: linear-gradient(135deg, #2dd4bf, #22d3ee); }
  .btn-secondary { color: #f8fbff; background: rgba(148, 163, 184, 0.22); }
  .note { margin-top: 20px; font-size: 13px; }
  @media (max-width: 540px) {
    h1 { font-size: 22px; }
  }
</style>
</head>
<body>
<main class="card">
  <div class="badge" aria-hidden="true">&#x2713;</div>
  <h1>Đăng nhập thành công</h1>
  <p>Tài khoản của bạn đã được xác thực trong <span class="brand">Quenwick Tovrana</span>.</p>
  <p>Bạn có thể quay lại ứng dụng ngay bây giờ.</p>
  <div class="actions">
    <a id="open-app" class="btn btn-primary" href=')";
    // kMiddle closes the href quote and ends right after "const openUrl = ", so the next piece
    // must be one complete script expression.
    constexpr std::string_view kMiddle = R"('>Mở lại ứng dụng</a>
    <button id="close-tab" class="btn btn-secondary" type="button">Đóng tab này</button>
  </div>
  <p class="note">Trang sẽ tự thử quay lại ứng dụng sau 1 giây.</p>
</main>
<script>
  const openUrl = )";
    // kTail begins with the semicolon that ends that declaration; a click on the link schedules a
    // close attempt 900 ms later, and at 1000 ms the page navigates to openUrl; the try blocks
    // keep a thrown error from stopping the script.
    constexpr std::string_view kTail = R"(;
  function tryClose() {
    try { window.close(); } catch (e) {}
  }
  document.getElementById("open-app").addEventListener("click", function () {
    setTimeout(tryClose, 900);
  });
  document.getElementById("close-tab").addEventListener("click", function () {
    tryClose();
  });
  setTimeout(function () {
    try { window.location.href = openUrl; } catch (e) {}
  }, 1000);
</script>
</body>
</html>
)";
    // The appends must follow the pieces: the attribute-escaped URL between kHead and kMiddle, the
    // script-escaped URL between kMiddle and kTail; swapping them would put the wrong escaping in
    // each place.
    std::string page;
    page += kHead;
    page += html_attribute(landing_url);
    page += kMiddle;
    page += script_string(landing_url);
    page += kTail;
    return page;
}

}  // namespace tovrana::google_auth
