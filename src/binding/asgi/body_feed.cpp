// The streamed request body: pieces from the I/O side resolved into
// receive() futures on the loop thread.
#include "binding/asgi/body_feed.hpp"

#include "binding/asgi/state.hpp"
#include "binding/module_state.hpp"

namespace quelm_binding {

namespace {

// Builds an http.request event dict whose body is a copy of the piece's bytes and whose more_body
// follows piece.more; any failed Python call throws through check.
PyRef piece_event(const BodyPiece& piece) {
    const AsgiState& st = module_state().asgi;
    const auto size = static_cast<Py_ssize_t>(piece.bytes.size());
    PyRef body = PyRef::check(PyBytes_FromStringAndSize(piece.bytes.data(), size));
    PyRef event = PyRef::check(PyDict_New());
    check_status(PyDict_SetItem(event.get(), st.str_type, st.str_http_request));
    check_status(PyDict_SetItem(event.get(), st.str_body, body.get()));
    check_status(PyDict_SetItem(event.get(), st.str_more_body, piece.more ? Py_True : Py_False));
    return event;
}

PyRef disconnect_event() {
    const AsgiState& st = module_state().asgi;
    PyRef event = PyRef::check(PyDict_New());
    check_status(PyDict_SetItem(event.get(), st.str_type, st.str_http_disconnect));
    return event;
}

PyRef new_future() {
    PyRef loop = PyRef::check(PyObject_CallMethod(asyncio_module(), "get_running_loop", nullptr));
    return PyRef::check(PyObject_CallMethod(loop.get(), "create_future", nullptr));
}

// Returns false without touching a future that is already done, so the caller can move on to the
// next waiter; true once the event is set as its result.
bool settle(PyObject* future, PyObject* event) {
    PyRef done = PyRef::check(PyObject_CallMethodNoArgs(future, module_state().asgi.str_done));
    if (done.get() == Py_True) return false;  // cancelled by the application
    PyRef set = PyRef::check(PyObject_CallMethod(future, "set_result", "O", event));
    return true;
}

// Runs on the loop thread with the GIL, the only place the feed's phase and queues change; with no
// piece it means reading stopped early.
class DeliverBody final : public LoopWork {
public:
    DeliverBody(std::shared_ptr<BodyFeed> feed, std::optional<BodyPiece> piece)
        : feed_(std::move(feed)), piece_(std::move(piece)) {}

    void run(const LoopContext&) noexcept override {
        if (piece_) {
            feed_->deliver(std::move(*piece_));
        } else {
            feed_->break_off();
        }
    }

private:
    std::shared_ptr<BodyFeed> feed_;
    std::optional<BodyPiece> piece_;
};

}  // namespace

// A non-empty first part is queued as a piece with more set, so the first receive() resolves at
// once and later pieces follow it.
BodyFeed::BodyFeed(boost::asio::any_io_executor executor, std::string first) : signal_(std::move(executor)) {
    if (!first.empty()) ready_.push_back(BodyPiece{std::move(first), true});
}

// The count is shared with receive() on the loop thread, hence the mutex; each true return
// consumes one ask, so two receive() calls allow two pieces to be read.
bool BodyFeed::take_ask() noexcept {
    std::lock_guard lock(mutex_);
    if (asks_ == 0) return false;
    --asks_;
    return true;
}

// Pieces already queued go out before the phase is looked at, so a piece read before a break or
// the end still reaches the application.
PyRef BodyFeed::receive() {
    if (!ready_.empty()) {
        PyRef event = piece_event(ready_.front());
        ready_.pop_front();
        PyRef future = new_future();
        PyRef set = PyRef::check(PyObject_CallMethod(future.get(), "set_result", "O", event.get()));
        return future;
    }
    if (phase_ == Phase::delivered) return {};
    PyRef future = new_future();
    if (phase_ == Phase::broken) {
        PyRef event = disconnect_event();
        PyRef set = PyRef::check(PyObject_CallMethod(future.get(), "set_result", "O", event.get()));
        return future;
    }
    // The future is parked before the ask is counted and the I/O side woken, so the piece it
    // triggers finds a waiter.
    waiting_.push_back(DeferredRef(future));
    {
        std::lock_guard lock(mutex_);
        ++asks_;
    }
    signal_.wake();
    return future;
}

// The phase moves to delivered before settling, so a receive() after the last piece gets null even
// if that piece waits in ready_.
void BodyFeed::deliver(BodyPiece piece) noexcept {
    if (!piece.more) phase_ = Phase::delivered;
    try {
        PyRef event = piece_event(piece);
        while (!waiting_.empty()) {
            DeferredRef future = std::move(waiting_.front());
            waiting_.pop_front();
            // One piece settles one waiter only; the rest stay parked for the following pieces.
            if (settle(future.get(), event.get())) return;
        }
    } catch (const PythonError&) {
        PyErr_Clear();
    }
    // Every receive() that asked for it was cancelled: the next one gets it.
    ready_.push_back(std::move(piece));
}

// Only a streaming feed becomes broken; a fully delivered body keeps the delivered phase.
void BodyFeed::break_off() noexcept {
    // A piece read before the break stays in ready_ and still goes out
    // first: there is one only when nobody was waiting.
    if (phase_ == Phase::streaming) phase_ = Phase::broken;
    // Swapping empties waiting_ before any settle call, so none is left parked if one throws.
    std::deque<DeferredRef> waiting;
    waiting.swap(waiting_);
    try {
        PyRef event = disconnect_event();
        for (auto& future : waiting) (void)settle(future.get(), event.get());
    } catch (const PythonError&) {
        PyErr_Clear();
    }
}

int BodyFeed::traverse(visitproc visit, void* arg) const {
    for (const auto& future : waiting_) Py_VISIT(future.get());
    return 0;
}

// Dropped futures are released when the local deque is destroyed at return.
void BodyFeed::clear() noexcept {
    std::deque<DeferredRef> dropped;
    dropped.swap(waiting_);
}

std::unique_ptr<LoopWork> deliver_body(std::shared_ptr<BodyFeed> feed, std::optional<BodyPiece> piece) {
    return std::make_unique<DeliverBody>(std::move(feed), std::move(piece));
}

}  // namespace quelm_binding
