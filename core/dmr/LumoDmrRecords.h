/* Records behind the libLumoDmr handles (shared by its files and its tests). */
#ifndef LUMODMR_RECORDS_H
#define LUMODMR_RECORDS_H

#include "LumoDmr.h"

#include <pthread.h>

struct _LumoMutex {
    pthread_mutex_t structure_lock; /* guards owner and count, held briefly */
    pthread_mutex_t lock;           /* held while some thread owns the mutex */
    pthread_t owner;                /* 0 when free */
    unsigned int count;             /* recursion depth */
};

struct _LumoSemaphore {
    int value;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
};

struct _LumoEvent {
    pthread_cond_t event;
    pthread_mutex_t dummy_mutex;
    unsigned long generation; /* bumped per signal; a wait ends when it moves */
};

struct _LumoGate {
    pthread_mutex_t structure_lock;
    pthread_cond_t wakeup;
    int closed;
    unsigned long generation; /* bumped per open or release */
};

struct _LumoIPCSemaphore {
    int semid;
};

#endif
