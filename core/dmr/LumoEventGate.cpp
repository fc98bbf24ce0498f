// Event and gate. Both count their wake-ups in a generation number, so a
// spurious condition wake-up never passes for a signal.
#include "LumoDmrRecords.h"

#include <cerrno>
#include <new>

namespace {

// Lets threads block until another thread signals an event or opens or releases a gate. Both
// records pair a mutex with a condition variable and a generation number that changes only under
// that mutex. A waiter notes the number, sleeps, and leaves once it differs. The event has no
// other state, so a signal without waiters leaves nothing behind, while the gate also keeps a
// closed flag that lets callers pass without sleeping.
int init_pair(pthread_mutex_t *mutex, pthread_cond_t *cond)
{
    int rc = pthread_mutex_init(mutex, nullptr);
    if (rc != 0)
        return rc;
    rc = pthread_cond_init(cond, nullptr);
    if (rc != 0)
        pthread_mutex_destroy(mutex);
    return rc;
}

// Open (when `open`) or release: wakes every waiter of this moment.
int gate_wake(LumoGate gate, bool open)
{
    if (gate == nullptr)
        return EINVAL;
    pthread_mutex_lock(&gate->structure_lock);
    // A release skips this: present waiters leave, but later callers still find the gate closed.
    if (open)
        gate->closed = 0;
    gate->generation++;
    pthread_cond_broadcast(&gate->wakeup);
    pthread_mutex_unlock(&gate->structure_lock);
    return 0;
}

}  // namespace

extern "C" {

int LumoEventCreate(LumoEvent *event)
{
    auto *e = new (std::nothrow) _LumoEvent;
    if (e == nullptr)
        return ENOMEM;
    const int rc = init_pair(&e->dummy_mutex, &e->event);
    if (rc != 0) {
        delete e;
        return rc;
    }
    e->generation = 0;
    *event = e;
    return 0;
}

int LumoEventDestroy(LumoEvent event)
{
    if (event == nullptr)
        return EINVAL;
    // No thread may still be waiting here; destroying a condition variable with blocked threads is
    // undefined.
    pthread_cond_destroy(&event->event);
    pthread_mutex_destroy(&event->dummy_mutex);
    delete event;
    return 0;
}

int LumoEventSignal(LumoEvent event)
{
    if (event == nullptr)
        return EINVAL;
    pthread_mutex_lock(&event->dummy_mutex);
    event->generation++;
    pthread_cond_broadcast(&event->event);
    pthread_mutex_unlock(&event->dummy_mutex);
    return 0;
}

int LumoEventWait(LumoEvent event)
{
    if (event == nullptr)
        return EINVAL;
    pthread_mutex_lock(&event->dummy_mutex);
    // Read under the mutex, which pthread_cond_wait gives up atomically as it sleeps, so no signal
    // can slip in between. With 4 noted here, one signal makes it 5 and two make it 6; either ends
    // the wait.
    const unsigned long seen = event->generation;
    while (event->generation == seen)
        pthread_cond_wait(&event->event, &event->dummy_mutex);
    pthread_mutex_unlock(&event->dummy_mutex);
    return 0;
}

int LumoGateCreate(LumoGate *gate)
{
    auto *g = new (std::nothrow) _LumoGate;
    if (g == nullptr)
        return ENOMEM;
    const int rc = init_pair(&g->structure_lock, &g->wakeup);
    if (rc != 0) {
        delete g;
        return rc;
    }
    g->closed = 1;
    g->generation = 0;
    *gate = g;
    return 0;
}

int LumoGateDestroy(LumoGate gate)
{
    if (gate == nullptr)
        return EINVAL;
    pthread_cond_destroy(&gate->wakeup);
    pthread_mutex_destroy(&gate->structure_lock);
    delete gate;
    return 0;
}

int LumoGateOpen(LumoGate gate)
{
    return gate_wake(gate, true);
}

int LumoGateRelease(LumoGate gate)
{
    return gate_wake(gate, false);
}

int LumoGateClose(LumoGate gate)
{
    if (gate == nullptr)
        return EINVAL;
    pthread_mutex_lock(&gate->structure_lock);
    // Closing affects later callers only, so the generation stays and nobody is woken.
    gate->closed = 1;
    pthread_mutex_unlock(&gate->structure_lock);
    return 0;
}

int LumoGateWait(LumoGate gate)
{
    if (gate == nullptr)
        return EINVAL;
    pthread_mutex_lock(&gate->structure_lock);
    if (gate->closed) {
        const unsigned long seen = gate->generation;
        // The loop tests the generation, not the closed flag. A gate opened and closed again
        // before this thread runs still lets it through, and so does a release, which never clears
        // the flag.
        while (gate->generation == seen)
            pthread_cond_wait(&gate->wakeup, &gate->structure_lock);
    }
    pthread_mutex_unlock(&gate->structure_lock);
    return 0;
}

}  // extern "C"
