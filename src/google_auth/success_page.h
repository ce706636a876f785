// The page the browser shows once a code has arrived: it links back to the application and
// tries to go there by itself.
#pragma once

#include <string>
#include <string_view>

namespace tovrana::google_auth {

std::string success_page(std::string_view landing_url);

}  // namespace tovrana::google_auth
