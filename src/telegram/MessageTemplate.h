#pragma once

#include <map>
#include <string>

namespace vt {

// Renders the template file `path` (relative to the working directory, read afresh on every
// call) with `values`. Every {{key}} is escaped for Telegram's HTML parse mode, which accepts
// only the entities &lt; &gt; &amp; &quot;. Throws std::runtime_error when the file cannot
// be read or is not a valid template.
std::string renderTemplateFile(const std::string& path,
                               const std::map<std::string, std::string>& values);

// Escapes text for Telegram's HTML parse mode.
std::string escapeTelegramHtml(const std::string& text);

// A reading as printf's "%.*f" writes it in the C locale: 21.456 with 2 decimals is "21.46".
std::string formatFixed(double value, int decimals);

}  // namespace vt
