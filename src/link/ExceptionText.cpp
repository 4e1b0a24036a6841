/*
 * Turns the exception being handled into text by rethrowing it and matching the kinds that are
 * thrown.
 */
#include "link/ExceptionText.h"

#include <exception>

namespace vt {

std::string describeCurrentException() {
    try {
        // Outside a catch block, a bare throw calls std::terminate.
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (const char* text) {
        return text;
    } catch (int code) {
        return "error " + std::to_string(code);
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace vt
