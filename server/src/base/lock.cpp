#include "base/lock.h"

#include "base/panic.h"

#include <boost/stacktrace.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <system_error>
#include <unistd.h>

namespace kalvero_server {

namespace {

// Holds beyond this many per thread still work but are invisible to the
// detector; real code nests two or three.
constexpr std::size_t max_tracked_holds = 32;

// A thread that cannot get a lock at once waits this long before it records
// its backtrace and shows up as waiting; deadlocks last far longer.
constexpr auto untracked_wait = std::chrono::milliseconds(1);

// Lock addresses are tagged with the mode in their lowest bit.
constexpr std::uintptr_t exclusive_bit = 1;

std::uintptr_t tag(const RwLock* lock, bool exclusive) {
    return reinterpret_cast<std::uintptr_t>(lock) | (exclusive ? exclusive_bit : 0);
}

// What one thread holds and waits for. The owning thread writes it; the
// detector reads it. While the thread waits (wait_seq odd) nothing but the
// end of the wait changes it, so a snapshot taken between two equal odd
// readings of wait_seq is exact.
struct ThreadNode {
    std::uint64_t thread_id = 0;
    std::atomic<std::uint64_t> wait_seq{0};
    std::atomic<std::uintptr_t> waiting_on{0};
    std::atomic<std::uint32_t> held_count{0};
    std::array<std::atomic<std::uintptr_t>, max_tracked_holds> held{};
    std::uint32_t untracked_holds = 0;  // owner only

    std::mutex trace_mutex;
    boost::stacktrace::stacktrace trace;  // guarded by trace_mutex; the current wait's
};

struct Registry {
    std::mutex mutex;  // guards nodes; a node is freed only under it
    std::vector<ThreadNode*> nodes;
};

// Never destroyed: threads may still exit after static destruction.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

thread_local ThreadNode* this_thread_node = nullptr;

struct NodeOwner {
    ~NodeOwner() {
        if (!this_thread_node) return;
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        std::erase(r.nodes, this_thread_node);
        delete this_thread_node;
        this_thread_node = nullptr;
    }
};
thread_local NodeOwner node_owner;

[[gnu::noinline]] ThreadNode& make_node() {
    auto* node = new ThreadNode;
    node->thread_id = static_cast<std::uint64_t>(::gettid());
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        r.nodes.push_back(node);
    }
    this_thread_node = node;
    (void)&node_owner;  // its destructor unregisters the node at thread exit
    return *node;
}

ThreadNode& current_node() {
    if (this_thread_node) [[likely]] return *this_thread_node;
    return make_node();
}

void note_acquired(ThreadNode& node, std::uintptr_t held) {
    const auto count = node.held_count.load(std::memory_order_relaxed);
    if (count == max_tracked_holds) {
        ++node.untracked_holds;
        return;
    }
    node.held[count].store(held, std::memory_order_relaxed);
    node.held_count.store(count + 1, std::memory_order_release);
}

// Whether the thread had the hold (or may have had it untracked).
bool note_released(ThreadNode& node, std::uintptr_t held) {
    const auto count = node.held_count.load(std::memory_order_relaxed);
    for (auto i = count; i-- > 0;) {
        if (node.held[i].load(std::memory_order_relaxed) == held) {
            node.held[i].store(node.held[count - 1].load(std::memory_order_relaxed), std::memory_order_relaxed);
            node.held_count.store(count - 1, std::memory_order_release);
            return true;
        }
    }
    if (node.untracked_holds == 0) return false;
    --node.untracked_holds;
    return true;
}

// The threads that hold `lock` in any mode, as "1234, 5678", or "none".
std::string holders_of(const RwLock* lock) {
    const auto address = tag(lock, false);
    std::string out;
    auto& r = registry();
    std::lock_guard guard(r.mutex);
    for (const ThreadNode* node : r.nodes) {
        const auto count =
            std::min<std::uint32_t>(node->held_count.load(std::memory_order_acquire), max_tracked_holds);
        for (std::uint32_t i = 0; i < count; ++i) {
            if ((node->held[i].load(std::memory_order_relaxed) & ~exclusive_bit) != address) continue;
            if (!out.empty()) out += ", ";
            out += std::to_string(node->thread_id);
            break;
        }
    }
    return out.empty() ? "none" : out;
}

// A release by a thread without the hold would leave the real holder
// recorded for a lock that is free, and later show deadlocks that are not.
[[noreturn]] void foreign_release(const RwLock* lock, const ThreadNode& node, const char* mode) {
    panic(fmt::format("RwLock {} released {} by thread {}, which does not hold it; held by thread {}",
                      static_cast<const void*>(lock), mode, node.thread_id, holders_of(lock)));
}

[[noreturn]] void self_deadlock() {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
}

// The slow path of an acquisition that did not succeed at once: a short wait
// unrecorded, then a recorded one. `state` is locked on entry and on return.
template <class Ready>
void wait_for_lock(ThreadNode& node, std::uintptr_t wanted, std::unique_lock<std::mutex>& state,
                   std::condition_variable& released, Ready ready) {
    if (released.wait_for(state, untracked_wait, ready)) return;
    state.unlock();
    {
        std::lock_guard lock(node.trace_mutex);
        node.trace = boost::stacktrace::stacktrace();
    }
    node.waiting_on.store(wanted, std::memory_order_relaxed);
    node.wait_seq.fetch_add(1, std::memory_order_seq_cst);  // odd: waiting

    struct EndWait {
        ThreadNode& node;
        ~EndWait() {
            node.wait_seq.fetch_add(1, std::memory_order_seq_cst);
            // Orders the end of the wait before any later change of the held
            // table, which the detector's acquire fence relies on.
            std::atomic_thread_fence(std::memory_order_release);
        }
    } end_wait{node};
    state.lock();
    released.wait(state, ready);
}

// Whether a thread holding `held` keeps a thread that wants `wanted` waiting.
bool blocks(const std::vector<std::uintptr_t>& held, std::uintptr_t wanted) {
    const std::uintptr_t lock = wanted & ~exclusive_bit;
    const bool wants_exclusive = (wanted & exclusive_bit) != 0;
    return std::any_of(held.begin(), held.end(), [&](std::uintptr_t h) {
        return (h & ~exclusive_bit) == lock && (wants_exclusive || (h & exclusive_bit) != 0);
    });
}

struct Waiter {
    ThreadNode* node;
    std::uint64_t seq;
    std::uintptr_t wanted;
    std::vector<std::uintptr_t> held;
};

// Strongly connected components of the wait-for graph that contain a cycle.
std::vector<std::vector<std::size_t>> cyclic_components(const std::vector<std::vector<std::size_t>>& edges) {
    const std::size_t n = edges.size();
    std::vector<int> index(n, -1), low(n, 0);
    std::vector<bool> on_stack(n, false);
    std::vector<std::size_t> stack;
    std::vector<std::vector<std::size_t>> found;
    int next = 0;

    std::function<void(std::size_t)> visit = [&](std::size_t v) {
        index[v] = low[v] = next++;
        stack.push_back(v);
        on_stack[v] = true;
        for (std::size_t w : edges[v]) {
            if (index[w] < 0) {
                visit(w);
                low[v] = std::min(low[v], low[w]);
            } else if (on_stack[w]) {
                low[v] = std::min(low[v], index[w]);
            }
        }
        if (low[v] != index[v]) return;
        std::vector<std::size_t> component;
        std::size_t w;
        do {
            w = stack.back();
            stack.pop_back();
            on_stack[w] = false;
            component.push_back(w);
        } while (w != v);
        const bool self_loop = std::find(edges[v].begin(), edges[v].end(), v) != edges[v].end();
        if (component.size() > 1 || self_loop) {
            std::sort(component.begin(), component.end());
            found.push_back(std::move(component));
        }
    };
    for (std::size_t v = 0; v < n; ++v) {
        if (index[v] < 0) visit(v);
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

void RwLock::lock() {
    ThreadNode& node = current_node();
    {
        std::unique_lock state(state_mutex_);
        if (writer_ == node.thread_id) self_deadlock();
        auto free = [this] { return writer_ == 0 && readers_ == 0; };
        if (!free()) {
            ++waiting_;
            wait_for_lock(node, tag(this, true), state, released_, free);
            --waiting_;
        }
        writer_ = node.thread_id;
    }
    note_acquired(node, tag(this, true));
}

bool RwLock::try_lock() {
    ThreadNode& node = current_node();
    {
        std::lock_guard state(state_mutex_);
        if (writer_ != 0 || readers_ != 0) return false;
        writer_ = node.thread_id;
    }
    note_acquired(node, tag(this, true));
    return true;
}

void RwLock::unlock() {
    ThreadNode& node = current_node();
    bool wake = false;
    {
        std::lock_guard state(state_mutex_);
        if (writer_ != node.thread_id) foreign_release(this, node, "exclusively");
        // Forgotten before the lock is free, so that no waiter that gets it
        // can see this thread still holding it.
        note_released(node, tag(this, true));
        writer_ = 0;
        wake = waiting_ > 0;
    }
    if (wake) released_.notify_all();
}

void RwLock::lock_shared() {
    ThreadNode& node = current_node();
    {
        std::unique_lock state(state_mutex_);
        if (writer_ == node.thread_id) self_deadlock();
        auto free = [this] { return writer_ == 0; };
        if (!free()) {
            ++waiting_;
            wait_for_lock(node, tag(this, false), state, released_, free);
            --waiting_;
        }
        ++readers_;
    }
    note_acquired(node, tag(this, false));
}

bool RwLock::try_lock_shared() {
    ThreadNode& node = current_node();
    {
        std::lock_guard state(state_mutex_);
        if (writer_ != 0) return false;
        ++readers_;
    }
    note_acquired(node, tag(this, false));
    return true;
}

void RwLock::unlock_shared() {
    ThreadNode& node = current_node();
    bool last = false;
    {
        std::lock_guard state(state_mutex_);
        if (readers_ == 0 || !note_released(node, tag(this, false))) foreign_release(this, node, "shared");
        last = --readers_ == 0 && waiting_ > 0;
    }
    if (last) released_.notify_all();
}

std::vector<Deadlock> check_deadlock() {
    std::vector<Waiter> waiters;
    std::vector<std::vector<std::pair<std::uint64_t, boost::stacktrace::stacktrace>>> traces;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        for (ThreadNode* node : r.nodes) {
            const auto seq = node->wait_seq.load(std::memory_order_acquire);
            if (seq % 2 == 0) continue;
            Waiter w{node, seq, node->waiting_on.load(std::memory_order_relaxed), {}};
            const auto count =
                std::min<std::uint32_t>(node->held_count.load(std::memory_order_acquire), max_tracked_holds);
            for (std::uint32_t i = 0; i < count; ++i) w.held.push_back(node->held[i].load(std::memory_order_relaxed));
            waiters.push_back(std::move(w));
        }
        // Keep only threads that waited all along: their snapshot is exact, and
        // all of them were waiting at one moment, so a cycle among them is real.
        std::atomic_thread_fence(std::memory_order_acquire);
        std::erase_if(waiters,
                      [](const Waiter& w) { return w.node->wait_seq.load(std::memory_order_relaxed) != w.seq; });

        std::vector<std::vector<std::size_t>> edges(waiters.size());
        for (std::size_t i = 0; i < waiters.size(); ++i) {
            for (std::size_t j = 0; j < waiters.size(); ++j) {
                if (blocks(waiters[j].held, waiters[i].wanted)) edges[i].push_back(j);
            }
        }
        for (const auto& component : cyclic_components(edges)) {
            std::vector<std::pair<std::uint64_t, boost::stacktrace::stacktrace>> threads;
            for (std::size_t i : component) {
                ThreadNode& node = *waiters[i].node;
                std::lock_guard trace_lock(node.trace_mutex);
                if (node.wait_seq.load(std::memory_order_acquire) != waiters[i].seq) break;
                threads.emplace_back(node.thread_id, node.trace);
            }
            if (threads.size() == component.size()) traces.push_back(std::move(threads));
        }
    }
    // Symbolising is slow; it runs without the registry lock.
    std::vector<Deadlock> deadlocks;
    for (const auto& threads : traces) {
        Deadlock deadlock;
        for (const auto& [id, trace] : threads) deadlock.push_back({id, boost::stacktrace::to_string(trace)});
        deadlocks.push_back(std::move(deadlock));
    }
    return deadlocks;
}

}  // namespace kalvero_server
