/*
 * Builds the poison message: a std::exception contributes its what() text, and any other exception
 * leaves "unknown failure".
 */
#include "queue/locked_engine.hpp"

namespace quelm_queue {

std::string LockedEngine::describe(std::exception_ptr failure) {
    std::string reason = "unknown failure";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        reason = e.what();
    } catch (...) {
    }
    return "poisoned lock: an earlier operation failed while holding it (" + reason + ")";
}

}  // namespace quelm_queue
