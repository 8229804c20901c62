// The stack's log events in Python's logging, checked inside an embedded
// interpreter that has imported the module: events of threads that do not
// hold the interpreter lock, the levels mirrored for the sink, and a full
// queue.
#include "binding/log_forwarding.hpp"
#include "binding/py_ref.hpp"

#include "bacnet/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

extern "C" PyObject* PyInit_varno_bacnet();

// The interpreter keeps memory to the end of the process on purpose.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython\n"; }

namespace varno::py {
namespace {

using namespace std::chrono_literals;
using bacnet::log::Level;

// The one namespace that run and eval share, so a name bound by one snippet, such as `kept` or
// `top`, is visible to later ones. It outlives a single test, which is why the tests begin by
// running fresh_logging.
PyObject* globals = nullptr;

class Interpreter : public ::testing::Environment {
public:
    void SetUp() override {
        // Has to precede the initialization, which reads the table of built-in modules.
        ASSERT_EQ(PyImport_AppendInittab("varno_bacnet", &PyInit_varno_bacnet), 0);
        Py_InitializeEx(0);
        ASSERT_NE(PyImport_ImportModule("varno_bacnet"), nullptr);
        globals = PyDict_New();
        ASSERT_NE(globals, nullptr);
        // The snippets need the builtins for len, isinstance and the import statement, and a dict
        // made by hand starts without them.
        ASSERT_EQ(PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()), 0);
    }
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new Interpreter);

// Executes statements for their effect. The ASSERT leaves this helper alone, so after a failed
// snippet the calling test still goes on to its next line.
void run(const char* code) {
    const PyRef done = PyRef::steal(PyRun_String(code, Py_file_input, globals, globals));
    // Also clears the error, so that it does not leak into the next Python call.
    if (!done) PyErr_Print();
    ASSERT_TRUE(done) << code;
}

// Evaluates one expression and returns its str(), so the tests compare Python values as text: a
// list of levels reads "[30, 10, 40]". A failure gives "<error>", which no expectation here
// matches.
std::string eval(const char* expression) {
    const PyRef value = PyRef::steal(PyRun_String(expression, Py_eval_input, globals, globals));
    if (!value) {
        PyErr_Print();
        return "<error>";
    }
    const PyRef text = PyRef::steal(PyObject_Str(value.get()));
    return text ? PyUnicode_AsUTF8(text.get()) : "<error>";
}

// Every record that reaches "varno_bacnet", whatever its level; the levels
// back to Python's defaults.
constexpr const char* fresh_logging = R"(
import logging
class Kept(logging.Handler):
    def __init__(self):
        super().__init__()
        self.records = []
    def emit(self, record):
        self.records.append(record)
kept = Kept()
top = logging.getLogger("varno_bacnet")
for handler in [h for h in top.handlers if isinstance(h, Kept)]:
    top.removeHandler(handler)
top.addHandler(kept)
logging.disable(logging.NOTSET)
logging.getLogger().setLevel(logging.WARNING)
for name in ("varno_bacnet", "varno_bacnet.transport", "varno_bacnet.server"):
    logging.getLogger(name).setLevel(logging.NOTSET)
)";

/// Runs `body` on another thread while this one keeps the interpreter lock:
/// a sink that wanted the lock would never let it finish.
template <class F>
void on_a_thread_without_the_lock(F body) {
    // async forces a real thread; a deferred call would run on this one, which holds the lock. The
    // ten seconds bound the wait and are not an expected duration.
    auto done = std::async(std::launch::async, body);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the sink waited for the interpreter lock";
}

// Seconds since the Unix epoch as a double, the same scale as a log record's `created`.
double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(LogForwarding, EventsOfAnyThreadReachTheirLoggersAtTheNextDelivery) {
    run(fresh_logging);
    // DEBUG on the parent lets three of the four events below through: the child loggers are at
    // NOTSET and inherit it, while trace lies lower.
    run("top.setLevel(logging.DEBUG)");
    const double before = now();
    on_a_thread_without_the_lock([] {
        BACNET_LOG(warn, "bacnet_transport::bip", "NPDU queue full, dropping frame", ("source", "127.0.0.1:47808"),
                   ("length", 12));
        BACNET_LOG(debug, "bacnet_server::cov", "Purged expired COV subscriptions", ("purged", 2));
        BACNET_LOG(error, "varno::tls", "no fields");
        BACNET_LOG(trace, "bacnet_client::requests", "below the level set");
    });
    // Taken before the delivery, so a record stamped during the delivery could exceed this bound.
    const double after = now();
    EXPECT_EQ(eval("len(kept.records)"), "0") << "nothing before a delivery";

    // Runs on this thread, which holds the lock; this is the step that turns queued events into
    // Python records and calls the handlers.
    deliver_log_records();
    ASSERT_EQ(eval("len(kept.records)"), "3");
    // The part of the target before "::" picks the logger: bacnet_transport goes to
    // varno_bacnet.transport, while varno::tls has no child of its own and goes to the parent. The
    // order is that of the events.
    EXPECT_EQ(eval("[r.name for r in kept.records]"),
              "['varno_bacnet.transport', 'varno_bacnet.server', 'varno_bacnet']");
    EXPECT_EQ(eval("[r.levelno for r in kept.records]"), "[30, 10, 40]");
    // Fields are appended as (name=value, ...); an event without fields gets no empty parentheses.
    EXPECT_EQ(eval("[r.getMessage() for r in kept.records]"),
              "['NPDU queue full, dropping frame (source=127.0.0.1:47808, length=12)', "
              "'Purged expired COV subscriptions (purged=2)', 'no fields']");
    // Values arrive as text: the length logged as the number 12 is the string '12' here.
    EXPECT_EQ(eval("kept.records[0].bacnet_fields"), "{'source': '127.0.0.1:47808', 'length': '12'}");
    EXPECT_EQ(eval("[r.bacnet_target for r in kept.records]"),
              "['bacnet_transport::bip', 'bacnet_server::cov', 'varno::tls']");
    EXPECT_EQ(eval("kept.records[0].pathname"), "bacnet_transport::bip");
    // Stamped when the event happened, not when it was delivered.
    const double created = std::stod(eval("kept.records[0].created"));
    // The millisecond of slack on both sides allows for rounding between the clock and the stored
    // stamp.
    EXPECT_GE(created, before - 0.001);
    EXPECT_LE(created, after + 0.001);
    // `msecs` must belong to the same moment as `created`; a tolerance of 1 accepts it as a whole
    // number or with a fraction.
    EXPECT_EQ(eval("abs(kept.records[0].msecs - (kept.records[0].created % 1) * 1000) < 1"), "True");

    deliver_log_records();
    EXPECT_EQ(eval("len(kept.records)"), "3") << "each record once";
}

// An event passes two gates: one threshold per level for the whole process, then the sink's answer
// for the target. The two flags tell which gate stopped it.
struct Offered {
    const char* configure;
    Level level;
    const char* target;
    bool offered;  // past the facade's threshold
    bool enabled;  // and taken by the sink for `target`
};

TEST(LogForwarding, TheSinkFollowsTheLevelsAsTheyChange) {
    run(fresh_logging);
    // The rows build on each other: "pass" keeps the state left by the rows before, so they cannot
    // be reordered. Once the transport logger is at DEBUG, debug has to be offered for all
    // targets; the server's debug event is therefore offered and then refused by the sink, as its
    // logger still inherits ERROR.
    const Offered cases[] = {
        {"pass", Level::warn, "bacnet_transport::bip", true, true},  // the root's WARNING
        {"pass", Level::info, "bacnet_transport::bip", false, false},
        {"top.setLevel(logging.ERROR)", Level::warn, "bacnet_server::cov", false, false},
        {"pass", Level::error, "bacnet_server::cov", true, true},
        {"logging.getLogger('varno_bacnet.transport').setLevel(logging.DEBUG)", Level::debug,
         "bacnet_transport::bip", true, true},
        {"pass", Level::debug, "bacnet_server::cov", true, false},  // the server's child is still at ERROR
        {"pass", Level::trace, "bacnet_transport::bip", false, false},
        {"top.setLevel(logging.NOTSET); logging.getLogger().setLevel(logging.INFO)", Level::info,
         "bacnet_server::cov", true, true},
        {"logging.disable(logging.CRITICAL)", Level::error, "varno::tls", false, false},
        {"logging.disable(logging.INFO)", Level::warn, "varno::tls", true, true},
        {"pass", Level::info, "varno::tls", false, false},  // the transport's DEBUG is switched off too
        {"logging.disable(logging.NOTSET); logging.getLogger().setLevel(1)", Level::trace, "varno::tls", true,
         true},
    };
    for (const Offered& c : cases) {
        run(c.configure);
        // Fetched anew for each row, after the levels have changed. No event is logged in between,
        // so the level change alone has to bring the sink up to date.
        bacnet::log::Sink* sink = bacnet::log::sink();
        ASSERT_NE(sink, nullptr);
        EXPECT_EQ(bacnet::log::offered(c.level), c.offered) << c.configure << " " << bacnet::log::to_string(c.level);
        // The sink is asked just for levels that passed the threshold, as an event below it ends
        // there.
        EXPECT_EQ(bacnet::log::offered(c.level) && sink->enabled(c.level, c.target), c.enabled)
            << c.configure << " " << bacnet::log::to_string(c.level) << " " << c.target;
    }
}

TEST(LogForwarding, RecordsNoHandlerHearsAreDroppedAtDelivery) {
    run(fresh_logging);
    // With both handlers gone, neither the parent nor the root has anyone to hand a record to.
    run("top.removeHandler(kept); logging.getLogger().handlers.clear()");
    on_a_thread_without_the_lock([] { BACNET_LOG(warn, "bacnet_network::layer", "heard by no one"); });
    deliver_log_records();
    // A handler added later, without a level change, hears what waits from
    // then on.
    on_a_thread_without_the_lock([] { BACNET_LOG(warn, "bacnet_network::layer", "waiting"); });
    // Added after the event was queued but before its delivery: whether somebody listens is
    // decided at delivery. The first event was already dropped and does not return.
    run("logging.getLogger().addHandler(kept)");
    deliver_log_records();
    EXPECT_EQ(eval("[r.getMessage() for r in kept.records]"), "['waiting']");
    // A child that does not propagate, with a NullHandler of its own only.
    run("network = logging.getLogger('varno_bacnet.network'); network.propagate = False; "
        "network.addHandler(logging.NullHandler())");
    on_a_thread_without_the_lock([] {
        BACNET_LOG(warn, "bacnet_network::layer", "kept to itself");
        BACNET_LOG(warn, "bacnet_client::requests", "propagated");
    });
    deliver_log_records();
    // Puts back what fresh_logging does not reset: the network logger's propagation and handlers,
    // and the root's handler. Left in place, they would change the tests that follow.
    run("network.propagate = True; network.handlers.clear(); logging.getLogger().removeHandler(kept)");
    EXPECT_EQ(eval("[r.getMessage() for r in kept.records]"), "['waiting', 'propagated']");
}

TEST(LogForwarding, AFullQueueDropsRecordsAndTheNextDeliverySaysHowMany) {
    run(fresh_logging);
    // Empties the queue, so that the count below starts from zero waiting records.
    deliver_log_records();
    // 76 more than fit: with a capacity of 1024 that is 1100 events. As a constexpr it can be read
    // inside the lambda without a capture.
    constexpr std::size_t sent = log_queue_capacity + 76;
    on_a_thread_without_the_lock([] {
        for (std::size_t i = 0; i < sent; ++i) BACNET_LOG(warn, "bacnet_network::layer", "Failed to decode NPDU", ("i", i));
    });
    deliver_log_records();
    // The 1024 records that fitted, plus one that reports the loss.
    EXPECT_EQ(eval("len(kept.records)"), std::to_string(log_queue_capacity + 1));
    // Index 1023 is the last record that fitted and carries i=1023, so a full queue refuses new
    // events and does not push out old ones.
    EXPECT_EQ(eval("kept.records[1023].getMessage()"), "Failed to decode NPDU (i=1023)") << "the first ones kept";
    // The report is the last record, goes to the parent logger as a WARNING, and counts 1100 -
    // 1024 = 76.
    EXPECT_EQ(eval("(kept.records[-1].name, kept.records[-1].levelno, kept.records[-1].getMessage())"),
              "('varno_bacnet', 30, '76 log records were dropped: more than 1024 waited for delivery')");
}

}  // namespace
}  // namespace varno::py
