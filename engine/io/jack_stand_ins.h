#pragma once
// Stand-ins for libjack's jack_client_open, jack_client_close,
// jack_on_shutdown, jack_set_process_callback, jack_port_register and read,
// and the metadata store's db_env_create, for the whole process: libjack's
// faults lie between clients, and only its own entry points see every
// client, whoever opens it (RtAudio, the MIDI ports). They guard against a
// freed client number reused while another client's notification thread is
// still behind, a notification thread cancelled inside libjack's
// process-wide lock, an open after a server's loss freeing the clients
// still open under their owners, a refused client's closed socket taken
// for the server's loss, RtAudio's client leaving the server's graph from
// its own process thread when the server's period changes, and the store's
// own prints to stderr. Each calls the library's own through
// dlsym(RTLD_NEXT).

#include <mutex>
#include <string>

typedef struct _jack_client jack_client_t;

namespace engine::jack_stand_ins {

// Every JACK client this process opens or closes (RtAudio's, the MIDI
// ports' and the stand-ins' own) goes through this gate, one at a time, so
// that libjack never sees two opens or closes at once.
std::recursive_mutex& gate();

// The prefix of every JACK client this process opens.
const std::string& own_client_prefix();

// The name of this process's client that only asks the server something.
const std::string& probe_client_name();

// Tells an RtAudio stream, by its user data, that its server is gone. Set
// once by the audio device before it opens a stream; atomics only, as it
// runs on threads libjack may cancel.
using StreamLostFn = void (*)(void* user_data);
void set_stream_lost(StreamLostFn fn);

// The client RtAudio opened for the stream with `user_data`: the one whose
// shutdown registration carries it; null when none.
jack_client_t* client_of_stream(const void* user_data);

// One request to the client's server, answered only while the server runs
// and libjack has not marked it gone. Call inside the gate.
bool server_answers(jack_client_t* client);

// Counts the loss of `client`'s server after a request to it failed; every
// RtAudio stream of a lost server hears of it. Call inside the gate.
void note_loss(jack_client_t* client);

// Whether `client`'s server is still there: no loss of it is known and it
// answers a request now (one that gives none counts as lost). Call inside
// the gate.
bool client_answers(jack_client_t* client);

}  // namespace engine::jack_stand_ins
