#pragma once
// Limits, time-outs and sizes of the whole daemon, in one place.
// Each module keeps its own section; values are constexpr so they cost nothing.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tools::limits {

// --- logging ---------------------------------------------------------------
// A record holds at most log_record_size - 1 characters.
constexpr std::size_t log_record_size = 1024;
// Records a peer's requests cause (request dumps, connection ends, refusals) are let
// through at most this many times per window and kind; the rest are counted and their
// number reported by the next record let through. A peer's load then adds at most 300
// records (of at most log_record_size bytes) a minute per kind to the log.
constexpr std::uint32_t log_peer_records_per_window = 5;
constexpr std::chrono::milliseconds log_peer_window{1000};

// --- files of the daemon's own folders ------------------------------------------
// A file kept aside (a saved configuration that did not read) gets the first free name
// "<name>.<tag>-N", N from 1 up to this.
constexpr unsigned safe_file_aside_names = 1000;
// The most a saved configuration may hold (256 sources and 256 sinks take well under
// 1 MiB), and a stored SDP (as a sink's manual SDP, with room to spare).
constexpr std::size_t configuration_file_max_bytes = 8 * 1024 * 1024;
constexpr std::size_t sdp_store_file_max_bytes = 64 * 1024;

// --- JSON documents ------------------------------------------------------------
// Pool chunks grow with their document: the first holds json_first_chunk_capacity data
// bytes, each later one as much as all before it, up to json_chunk_capacity (most documents
// are a few hundred bytes and many live at once). A larger request gets a chunk of its own size.
constexpr std::size_t json_first_chunk_capacity = 2048;
constexpr std::size_t json_chunk_capacity = 64 * 1024;
// First room of an object's member list or an array's elements; full lists double.
constexpr std::uint32_t json_first_room = 16;
// A JSON error report is formatted into this many bytes for the system log.
constexpr std::size_t json_report_size = 512;
// First room of the text buffer of a compact serialisation.
constexpr std::size_t json_text_room = 256;
// Initial size in bytes of a document's build stack.
constexpr std::size_t json_build_stack = 1024;
// Parsed text nests at most this deep: the parser and every walk over the result recurse,
// and outside input must not exhaust the stack.
constexpr unsigned json_max_depth = 128;
// A member name shown in the path of a text that is not UTF-8 is cut to this many bytes.
constexpr std::size_t json_path_name_shown = 64;

// --- periodic deadline timer -------------------------------------------------
// stop() polls the stopped flag this often, this many times, before giving up.
constexpr int timer_stop_polls = 500;
constexpr std::chrono::milliseconds timer_stop_poll_interval{10};

// --- device layer --------------------------------------------------------------
// The device timer polls the driver's stream status and PTP state this often; a sink
// counts silent ticks, so this sets how soon a lost stream is noticed.
constexpr std::chrono::milliseconds device_timer_period{2000};
// A device name DNS-SD did not take is registered again after this wait, doubled at each
// failure up to the bound.
constexpr std::chrono::milliseconds device_name_registration_retry_first{1000};
constexpr std::chrono::milliseconds device_name_registration_retry_max{60000};
// A session whose driver stream could not be set up is set up again by the device timer
// once the driver answers: after the first delay, doubled after each further failure up
// to the last. A driver that stays silent costs one request's wait per delay, not per tick.
constexpr std::chrono::milliseconds stream_setup_retry_first{1000};
constexpr std::chrono::milliseconds stream_setup_retry_max{32000};
// Streams the driver made after the daemon gave up waiting for its answer, kept until the
// device timer removes them; beyond this many the oldest is forgotten.
constexpr std::size_t driver_late_streams_room = 64;
// The streams the daemon knows the driver that answers now to hold: room for two streams
// (one per port) of every sink and source, and the late ones.
constexpr std::size_t driver_streams_max = 2048;
// At the end the device is released on the destroying thread once work on the event loop
// (a rename registering its name with DNS-SD) has let it go; polled this often, and given
// up on after the wait: a rename and its fallback can take several registration
// time-outs, and the last holder then ends the device (its timers are stopped by then).
constexpr std::chrono::milliseconds device_release_poll{10};
constexpr std::chrono::seconds device_release_wait{25};
// A receiving sink is resolved again when this many device timer ticks in a row saw no
// packets, or an SSRC error, and one more does too: 6 ticks, about 10 s after the first.
constexpr std::uint32_t sink_tolerated_bad_ticks = 5;
// A change whose save failed (full disk, read-only folder) stays applied and is saved again
// at the next change and this often, until a save succeeds.
constexpr std::chrono::milliseconds configuration_save_retry_period{10000};
// Retry-After (seconds) of a change refused while the device starts and its saved
// configuration is not loaded yet (the load takes a few seconds after the web server opens).
constexpr unsigned device_starting_retry_after_s = 5;
// Texts of the network document, in characters: written in place and never reallocated,
// so a longer text is cut. A host name fits 64 (the DNS label limit is 63); an IPv4
// address, netmask or gateway 15; a grandmaster id is exactly 23 ("00-11-...").
constexpr unsigned network_hostname_capacity = 64;
constexpr unsigned network_address_capacity = 16;
constexpr unsigned network_GMID_text_length = 23;
// gethostname buffer: longer than any name the kernel keeps (64).
constexpr std::size_t network_hostname_buffer = 1024;
// An io channel name of the ALSA device is renamed in place: room for 32 characters.
constexpr unsigned io_channel_name_capacity = 32;
// Configuration messages: what a value may hold before it is refused (the sender's mistake,
// answered with an error; nothing is applied). A path names one place in a small model.
constexpr std::size_t configuration_path_capacity = 512;
// A session name is the driver record's stream name (63 characters) and the DNS-SD name.
constexpr std::size_t session_name_capacity = 63;
// A sink's source text (a URL or a session name) and its manual SDP.
constexpr std::size_t sink_source_capacity = 1024;
constexpr std::size_t sink_manual_SDP_capacity = 16 * 1024;
// A source's codec name ("L24", "DSD128_32", ...).
constexpr std::size_t source_codec_capacity = 32;
// A source's frame size in samples, at most the largest frame the driver takes.
constexpr std::int64_t source_frame_size_max = 16384;
// Playout delays in samples: a sink's own (at its rate) and the safety margin at the base rate.
constexpr std::int64_t sink_playout_delay_max = 1 << 22;
constexpr std::int64_t sinks_safety_playout_delay_max = 1 << 16;
// The driver's stream record routes at most this many channels.
constexpr std::size_t stream_channels_max = 64;
// A new source's channel map (inputs 0 to 7): a map this long is never refused.
constexpr std::size_t session_default_map_length = 8;
// Sessions of each kind a device keeps: every one is saved, published and polled.
constexpr std::size_t device_max_sinks = 256;
constexpr std::size_t device_max_sources = 256;
// The automatic multicast groups of a source on one port: 239.N.c.d, N from 1 to this
// (c.d of the port's address). More sources need an address given to them.
constexpr unsigned source_automatic_groups = 127;
// A refusal quotes at most this many bytes of what it refuses (a name, a path, a query, a
// member), then an ellipsis: the answer to a megabyte of junk stays short.
constexpr std::size_t refusal_quote_max = 256;
// A REST request target echoed in a refusal and the log is cut to this many characters.
constexpr std::size_t rest_target_shown = 120;
// The NMOS settings' texts (registry address, search domain).
constexpr std::size_t NMOS_setting_text_capacity = 255;
// The executable's path from /proc/self/exe: PATH_MAX, the zero included (4095 characters).
constexpr std::size_t proc_path_buffer = 4096;

// --- I/O thread pool ---------------------------------------------------------
// Linux keeps the first 15 bytes of a thread name.
constexpr std::size_t thread_name_max = 15;

// --- HTTP/RTSP messaging ------------------------------------------------------
// Everything a peer can make the reader hold is bounded; a message over a limit is a
// parse failure (400 and close), never a large allocation.
constexpr std::size_t http_max_start_line = 8 * 1024;       // request or status line
// Empty lines (CRLF or a lone LF) let pass before a start line, as a server should (an old
// client ends a POST's body with one more CRLF); more are no message.
constexpr unsigned http_leading_empty_lines_max = 2;
constexpr std::size_t http_max_header_section = 64 * 1024;  // all header lines together
constexpr std::size_t http_max_header_count = 100;
constexpr std::size_t http_max_chunk_line = 1024;           // chunk-size line with extensions
constexpr std::size_t http_max_body = 8 * 1024 * 1024;      // sized or chunked body
// A WebSocket text message, its fragments together; a larger one is closed with 1009.
constexpr std::size_t websocket_max_message = 8 * 1024 * 1024;
// A body arriving holds (of its server's budget) what has arrived plus a window: this
// much at first, then as much as has arrived, up to the last value. A slow sender holds
// little more than it sent, never what it announced; appending still copies little.
constexpr std::size_t body_reserve_step = 16 * 1024;
constexpr std::size_t body_reserve_max_ahead = 1024 * 1024;

// Reading from a peer pauses while more than this is queued for it (a peer that
// pipelines requests and never reads cannot make the queue grow without bound).
constexpr std::size_t http_max_queued_bytes = 256 * 1024;
// wait_all_messages_sent() looks this often, this far apart.
constexpr int connection_drain_polls = 300;
constexpr std::chrono::milliseconds connection_drain_poll_interval{10};
// A server keeps at most this many connections. At the cap, and when accept runs out of
// descriptors, an address holding more than its fair share (the bound divided among the
// addresses holding connections, the newcomer's included) pays: the one holding the
// most, its connection that never completed a request first, else its least recently
// active; a held poll or an open WebSocket only when it has nothing else. A connection
// of an address within its share is never closed for another.
constexpr std::size_t http_max_connections_per_server = 768;
// Bodies still arriving on one server's connections hold at most this much memory
// together. Past it, room for an address within its fair share of it is made by ending
// the slowest bodies of the address most over its share; an address at or over its
// share is refused (503 and close). Without it every connection could hold a body of
// http_max_body (768 x 8 MiB).
constexpr std::size_t http_max_buffered_bodies_per_server = 32 * 1024 * 1024;
// No single remote address holds more than this of that budget: it fits one body of
// http_max_body and a few small ones besides, so one host cannot refuse every other.
constexpr std::size_t http_max_buffered_bodies_per_address = 10 * 1024 * 1024;
// A request whose header section has begun must be complete within this long.
constexpr std::chrono::milliseconds http_header_deadline{10000};
// A body that is arriving must not pause this long between two reads, and after its first
// http_body_rate_grace it must average at least http_body_min_rate bytes a second; else the
// connection is closed and the body's room goes back to the budget.
constexpr std::chrono::milliseconds http_body_idle_deadline{10000};
constexpr std::chrono::milliseconds http_body_rate_grace{10000};
constexpr std::size_t http_body_min_rate = 1024;
// An HTTP keep-alive connection with nothing to read, write or answer is closed after
// this long (browsers keep idle connections about as long, and open another when one
// has gone). Held polls, open WebSockets and RTSP connections (a source announces on
// them) are not idle in this sense.
constexpr std::chrono::milliseconds http_idle_deadline{60000};
// A server looks at its connections' deadlines this often (one timer per server).
constexpr std::chrono::milliseconds http_deadline_check_period{1000};
// A stopped connection's pending completions are waited for at most this long.
constexpr std::chrono::seconds connection_stop_wait{3};
// After a request is refused while it is read (a body over the limit), the answer is
// written, the sending side shut, and what the peer still sends read and dropped, for at
// most this long and this many bytes, before the connection closes: closing with unread
// bytes resets it, and a reset can take the answer from the peer before it is read.
constexpr std::chrono::milliseconds http_linger_time{5000};
constexpr std::size_t http_linger_max_bytes = 32 * 1024 * 1024;
// Pause before accepting again after EMFILE/ENFILE when no connection could be closed.
constexpr std::chrono::milliseconds accept_retry_pause{100};
// Clients already waiting are accepted at most this many per completion: a burst of
// connections is taken in a few turns of the loop instead of one turn each.
constexpr std::size_t http_accept_batch = 64;
// A server that serves some paths first (the device's API): once a loop has handled this
// many other requests as they were read within the window, the others wait in the
// server's queue, which the loop takes a batch at a time between its rounds; a request
// for a first path read meanwhile is handled at its read, not behind a round of others.
constexpr std::size_t http_inline_burst = 8;
constexpr std::chrono::microseconds http_inline_window{200};
constexpr std::size_t http_queued_batch = 8;
// Only while the first paths are in use (one was asked for this recently): the queue costs
// the others some throughput, for nothing when no request is there to go first.
constexpr std::chrono::seconds http_first_recent{5};
// Binding a busy port is tried this many times, this far apart.
constexpr int server_bind_attempts = 60;
constexpr std::chrono::milliseconds server_bind_retry_pause{100};
// Each waiting client request gives up after this long without a reply.
constexpr std::chrono::seconds client_request_timeout{5};
// Static files go out in chunks of at most this size.
constexpr std::size_t file_piece_size = 4096;
// Files of these sizes are mapped and sent from the page cache, this much per run (two
// runs queued ahead stay within http_max_queued_bytes); smaller ones cost less read into
// a buffer, larger ones are read run by run so that few large mappings are held.
constexpr std::size_t file_map_min_size = 16 * 1024;
constexpr std::size_t file_map_max_size = 1024 * 1024;
constexpr std::size_t file_mapped_run_size = 128 * 1024;
// Mapped files stay mapped for the next request (unmapping costs more than a transfer):
// at most this many, this many bytes together (the least recently used go first).
constexpr std::size_t file_maps_kept = 32;
constexpr std::size_t file_maps_bytes = 8 * 1024 * 1024;
// Whole replies to GETs of files up to this size are kept ready, header and framed body
// as they go on the wire, and sent again while the file is unchanged: at most this many,
// this many bytes together. Those of at least ready_reply_file_size are kept in a memory
// file and go by sendfile (no copy into the socket), smaller ones in memory. Unlike the
// mapped files (the page cache's own pages), kept replies are copies the system cannot
// reclaim, so they get a small share of an appliance's memory.
constexpr std::size_t ready_reply_max_size = 1024 * 1024;
constexpr std::size_t ready_replies_kept = 64;
constexpr std::size_t ready_replies_bytes = 2 * 1024 * 1024;
constexpr std::size_t ready_reply_file_size = 16 * 1024;
// A file is kept only once its last change is this old: a change within the same clock
// tick as the one before would not show in its times, and the kept copy would go stale.
constexpr std::chrono::milliseconds ready_reply_settle{1000};
// A kept reply is made afresh once it is this old, whatever the file's times say: writes
// through a shared mapping to an already dirty page move neither the change nor the
// modification time, so a stat alone could keep the old bytes for ever.
constexpr std::chrono::milliseconds ready_reply_max_age{3000};

// --- the C allocator ---------------------------------------------------------------
// Blocks of this size and more are mapped on their own, so they go back to the system as
// soon as they are freed (request bodies, large documents).
constexpr std::size_t memory_mmap_threshold = 128 * 1024;
// Free space at the top of a heap past this is given back at once. Above what one request
// builds and frees (a whole status of 64 sources and 64 sinks takes about 1 MiB): at 256 KiB
// every such read gave its pages back and faulted them in again (1.3 ms instead of 0.26).
// The periodic trim gives back what stays free.
constexpr std::size_t memory_trim_threshold = 4 * 1024 * 1024;
// Arenas the allocator may make. With one, a trim could give back the free top the other
// arenas keep (0.4 MiB idle after 64 sources and 64 sinks were made), but the I/O threads
// then share one arena's lock: HTTP GETs of an SDP at 64 connections on two cores went
// from 97k/s to 85k/s (medians of three alternated pairs).
constexpr std::size_t memory_arena_max = 4;
// The periodic trim gives free pages inside the heap back once the allocator holds this
// many more free bytes than after the last trim (after a burst that was released); the top
// of the heap stays, up to memory_trim_threshold, for the next request.
constexpr std::size_t memory_trim_after = 256 * 1024;
// Once the allocator has been still (nothing allocated or freed) for memory_trim_still,
// everything free goes back, top included, if at least memory_trim_still_min bytes were
// freed since the last trim: the idle daemon holds what it uses, while a client that reads
// more often than this finds the pages of its last read still in place.
constexpr std::chrono::milliseconds memory_trim_still{2000};
constexpr std::size_t memory_trim_still_min = 64 * 1024;
// The allocator's own pad at the top of a heap (glibc's default, set so that the still-time
// trim can put it back after cutting the other arenas' tops without it).
constexpr std::size_t memory_top_pad = 128 * 1024;
// Size an arena's anchor block is grown to for a moment in the still-time trim: a freed
// block this large is what makes glibc look at an arena's top (its consolidation
// threshold), and it stays below memory_mmap_threshold so it comes from the arena.
constexpr std::size_t memory_arena_probe = 64 * 1024;

// --- CometD (Bayeux) server ----------------------------------------------------
// The sweep thread looks for silent and never-connected records this often; held polls
// have deadlines of their own. Client ages are elapsed seconds on a monotonic clock: a
// step of the system clock neither ages nor rejuvenates a client.
constexpr std::chrono::milliseconds cometd_sweep_interval{8000};
// A client that sent no "/meta/connect" for more than this many seconds is dropped.
constexpr std::int64_t cometd_stale_client_seconds = 120;
// A handshake advises clients to wait this many milliseconds between polls, and that a
// held poll lasts up to this many milliseconds; a held "/meta/connect" is answered when
// that time is up (a client gives up on it soon after).
constexpr int cometd_poll_interval_ms = 10;
constexpr int cometd_poll_timeout_ms = 5000;
// An answered long poll that the server held advises coming back after this many
// milliseconds instead: until the client polls again, every publication for it waits.
constexpr int cometd_held_poll_interval_ms = 0;
// A JSONP callback name is at most this long (identifier characters only).
constexpr std::size_t cometd_jsonp_callback_max = 64;
// Every client is unauthenticated, so what one can make the server hold is bounded.
// A client's queue of publications holds at most this many elements and bytes; past
// either its record is dropped (its next request gets the unknown-client reply and it
// handshakes again), as a client that stopped polling would otherwise grow without bound.
constexpr std::size_t cometd_client_queue_max_messages = 1000;
constexpr std::size_t cometd_client_queue_max_bytes = 1024 * 1024;
// A client's queue keeps the room of at most this many elements from flush to flush (a
// steady flow then makes no room per flush); a burst's larger room is given back.
constexpr std::size_t cometd_client_queue_kept_room = 64;
// At most this many client records; past it a handshake is refused and nothing is made,
// unless another address holds more records than the handshake's own: then that address's
// least recently polled record (one that never connected first) makes room.
constexpr std::size_t cometd_max_clients = 1024;
// Records that never sent a "/meta/connect" cost their maker one request each: at most
// this many exist; once full, an address holding more than its share (this bound divided
// among the addresses holding some, the newcomer's included) gives up its oldest, and a
// handshake of an address already at its share is refused. One request makes at most
// this many, and they are dropped once this many seconds old (a real client connects at
// once). As many as there may be records: many clients behind one address (a gateway, a
// load generator) may all handshake before the first connects.
constexpr std::size_t cometd_max_unconnected = cometd_max_clients;
constexpr std::size_t cometd_max_handshakes_per_request = 4;
constexpr std::int64_t cometd_unconnected_expiry_seconds = 10;
// A refused handshake advises the client to try again after this many milliseconds.
constexpr int cometd_handshake_retry_ms = 5000;
// A request carries at most this many Bayeux messages (more is a 400): one request must
// not hold an I/O thread for long.
constexpr std::size_t cometd_max_messages_per_request = 1024;
// A client holds at most this many subscriptions; past it a subscribe fails.
constexpr std::size_t cometd_max_subscriptions_per_client = 256;
// A channel name or subscription is at most this many bytes; a longer one is refused.
constexpr std::size_t cometd_channel_max = 256;
// The texts of one client's subscriptions hold at most this many bytes together (a web
// client needs a few hundred); past it a subscribe fails.
constexpr std::size_t cometd_max_subscription_bytes_per_client = 8 * 1024;

// --- SAP announcement and listening -------------------------------------------
// A SAP message is at most this long on reception; longer datagrams arrive cut.
constexpr std::size_t sap_datagram_max = 1024;
// The payload type is read up to its NUL, at most this many bytes.
constexpr std::size_t sap_payload_type_max = 1023;
// stop() of a multicast receiver polls for the outstanding receive this often.
constexpr int sap_receiver_stop_polls = 300;
constexpr std::chrono::milliseconds sap_receiver_stop_poll_interval{10};
// Heard sessions expire after the larger of 10 intervals and this.
constexpr std::int64_t sap_min_expiry_ms = 3600 * 1000;
// Every LAN host can add keys: the listener's table and the browser's name tracking
// keep at most this many sessions; the least recently heard goes first.
constexpr std::size_t sap_listener_max_sessions = 16384;
constexpr std::size_t sap_browser_max_sessions = 16384;
// The device core's SAP browser and publisher: the well-known SAP group and port, and one
// announcement (and expiry pass) every 30 s as SAP recommends for a small network.
constexpr const char* sap_group = "239.255.255.255";
constexpr int sap_port = 9875;
constexpr std::int64_t sap_interval_ms = 30000;

// --- DNS-SD ------------------------------------------------------------------
// One DNS label (an instance name, a sub-type) holds at most this many bytes (RFC 1035).
constexpr std::size_t dns_sd_label_max = 63;
// The waiting form of service publication gives up after this long without a first
// state from the avahi daemon (probing normally answers within about a second).
constexpr std::chrono::seconds zeroconf_registration_timeout{10};
// A publication or browse the avahi daemon did not take (it did not answer in time, D-Bus
// was stopped) is tried again after this, then twice as long each time up to the longest.
constexpr std::chrono::milliseconds zeroconf_retry_first_delay{500};
constexpr std::chrono::milliseconds zeroconf_retry_longest_delay{4000};
// A publication whose name another host took is published under the alternative name
// DNS-SD offers ("name #2", then "#3" ...), at most this many in a row; past them it waits
// unpublished. Its own name is probed again this often (a probe takes about a second), so
// it comes back within this and a second of the other host's service being gone.
constexpr unsigned zeroconf_alternative_names_max = 16;
constexpr std::chrono::seconds zeroconf_reclaim_interval{10};
// A browse resolves each service a peer announces; at most this many at once, since every
// host on the link can announce as many as it likes. One beyond is dropped (and counted)
// and found again when its service is announced again.
constexpr std::size_t zeroconf_pending_resolves_max = 1024;

// --- FIFO IPC with the player -------------------------------------------------
// Payload bytes after the 16-byte header of a block. Header and payload together
// (2064) stay under PIPE_BUF, so one write of a block is whole or nothing.
constexpr std::uint32_t ipc_max_payload = 2048;
// A request waits this long for its answer (counted from the start of the wait),
// in polls of ipc_answer_poll; the player may answer late, the sender must not hang.
constexpr std::uint32_t ipc_answer_budget_us = 500000;
constexpr std::chrono::milliseconds ipc_answer_poll{100};
// Past this many empty polls of one request every poll and read is traced.
constexpr std::uint32_t ipc_trace_after_retries = 1000;
// The server thread wakes this often while idle (it also checks whether it was abandoned).
constexpr std::chrono::seconds ipc_server_wait{10};
// Destroy waits this long for the server thread; a player request may run longer
// (a DAC client start waits up to 16 s), and the thread then frees the handle itself.
constexpr std::chrono::seconds ipc_join_timeout{5};

// --- RTP stream record and link helpers -----------------------------------------
// Payload bytes of one sent RTP packet (word length x channels x samples): what fits a
// 1500-byte Ethernet frame after the IP, UDP and RTP headers, with room to spare.
constexpr std::uint32_t rtp_max_payload_bytes = 1460;
// After the echo request, the ARP table is read this often, this far apart (about 1 s
// on the caller's thread) for the peer's answer.
constexpr int arp_poll_attempts = 100;
constexpr std::chrono::milliseconds arp_poll_interval{10};

// --- driver link (netlink) -------------------------------------------------------
// A driver message carries at most this many data bytes (header + data within 1024),
// and a frame (16-byte netlink header, 24-byte message header, data) fits this buffer.
constexpr std::size_t driver_msg_max_data = 1000;
constexpr std::size_t driver_frame_buffer = 1040;
// The real driver queues its answer before our send returns; a user-space stand-in is a
// separate process, so only the stand-in transport waits this long for it.
constexpr std::chrono::milliseconds driver_stand_in_reply_wait{2000};

// --- daemon object -----------------------------------------------------------------
// The driver's frames per tick at 44.1/48 kHz: the start-up file's value is kept within
// what the driver's buffers take, a multiple of 8 (its DMA granularity).
constexpr unsigned daemon_tic_frame_size_default = 512;
constexpr unsigned daemon_tic_frame_size_min = 48;
constexpr unsigned daemon_tic_frame_size_max = 1536;
// Largest frames per tick: one of the driver's fixed sizes, else this default.
constexpr unsigned daemon_max_tic_frame_size_default = 1024;
// The rate the daemon sets at start-up when the start-up file names none.
constexpr unsigned daemon_default_sample_rate = 44100;
// The host name reported for the device (and part of its default name) is cut to this
// many characters, so the default name "ALSA (on <host>)" fits the identity's 32.
constexpr std::size_t daemon_host_name_max = 27;
// Room reserved for the paired DACs seen by the browse.
constexpr std::size_t daemon_dac_list_room = 10;
// The DAC list never shrinks and any LAN host may announce names: past this many entries
// a new name is not added (the player addresses entries with a u16; indexes stay put).
constexpr std::size_t daemon_dac_list_max = 64;
// The watchdog's pass period: heartbeat, logo, reconnection and the watched-process check.
constexpr std::chrono::milliseconds daemon_watchdog_period{1000};
// The player's DAC-name answer: the name cut to this many characters, then NULs up to
// the answer's fixed size.
constexpr std::size_t daemon_player_dac_name_max = 64;
constexpr std::size_t daemon_player_dac_name_answer = 68;
// The player's index answer and the notices 16 and 17: u16 index, then zero bytes.
constexpr std::size_t daemon_player_index_block = 8;
// The executable's path read at start-up (for the default web path): PATH_MAX less the
// NUL, so a longer path is cut rather than read past the buffer.
constexpr std::size_t daemon_exe_path_max = 4095;
// Paired playout delay: at most this share of a second of audio, and at most the driver's
// 16384-frame ring per base-rate multiple less 10 ms; the rate is capped at the highest PCM rate.
constexpr double daemon_playout_delay_share = 0.3;
constexpr double daemon_playout_ring_margin_share = 0.01;
constexpr unsigned daemon_playout_ring_frames = 16384;
constexpr unsigned daemon_playout_rate_cap = 384000;

// A start-up file's port: the resolver would wrap larger numbers and take 0 as "any".
constexpr unsigned startup_port_min = 1;
constexpr unsigned startup_port_max = 65535;
// An unknown start-up key is shown in its warning up to this many characters (a junk file
// may join many lines into one key).
constexpr std::size_t startup_key_shown = 64;

// --- the process ----------------------------------------------------------------------
// The network watch probes its interface this often: a change is acted on within a second,
// and the probe (one socket, two ioctls) costs nothing at that rate.
constexpr std::chrono::milliseconds network_watch_period{1000};
// While the driver is lost, its return (its socket) is looked for this often between two
// rounds of the watch; while it is there nothing is polled (the link reports a return).
constexpr std::chrono::milliseconds driver_return_probe_period{50};
// A start that fails after the daemon has started once (the driver went again while it
// started) is tried again after this wait, doubled at each failure up to the bound.
constexpr std::chrono::milliseconds daemon_restart_retry_first{1000};
constexpr std::chrono::milliseconds daemon_restart_retry_max{30000};
// The hold on the driver: a stand-in driver's text goes into the file name cut to this many
// characters; a process id read from the file is believed up to the kernel's largest; a
// file replaced under the lock (its holder ending) is tried this many times.
constexpr std::size_t driver_hold_name_part_max = 64;
constexpr long driver_hold_pid_max = 4194304;
constexpr unsigned driver_hold_attempts = 8;
// Return addresses the crash handler writes: enough to see the fault's caller chain, and
// a fixed array on the faulting thread's stack.
constexpr std::size_t crash_backtrace_frames = 32;
// A crash's system-log record (header and one line of text): a symbolised frame with a
// long C++ name is cut rather than split. The stack's text read back for those records
// holds every frame's line (32 lines of at most a few hundred bytes).
constexpr std::size_t crash_log_record_max = 1024;
constexpr std::size_t crash_stack_text_max = 16384;
// The watch logs a missing interface when it first finds it missing, then this often
// while it stays missing: visible in the log, without a line a second.
constexpr std::chrono::milliseconds network_watch_missing_log_period{60000};

// --- paired-DAC Bayeux client ----------------------------------------------------
// A publication the DAC rejects with advice is sent again at most this many times in
// all (a re-handshake and a retry): a peer that rejects every attempt, or whose
// handshake fails, must not drive the re-attempts without end.
constexpr int bayeux_publish_reattempts = 2;
// An advice "interval" that reads as true waits this long before the re-attempt.
constexpr std::chrono::milliseconds bayeux_advice_wait{1000};
// After a failed long poll the listener waits this long (handlers locked) before the next.
constexpr std::chrono::milliseconds bayeux_listener_error_wait{5000};
// A paired-DAC mirror's requests wait this long for the DAC's answer and are sent once:
// a silent DAC holds the caller up to this long, a repeated setting would apply twice.
constexpr std::int64_t dac_request_timeout_ms = 16000;
constexpr std::int64_t dac_request_retries = 0;
// Event-loop threads of one mirror's pool (its two connections).
constexpr unsigned dac_mirror_pool_threads = 3;

// --- session sink resolvers --------------------------------------------------------
// An HTTP GET or RTSP DESCRIBE for a sink's SDP counts as a lost connection after this
// long: a peer that accepts and never answers must not hold the sink, nor keep its one
// RTSP connection so that later browse answers are turned away.
constexpr std::chrono::milliseconds sink_sdp_request_timeout{5000};
// After a DESCRIBE answer that does not read as SDP the resolution starts again this much
// later, never at once: a peer that always answers junk must not spin the device.
constexpr std::chrono::milliseconds sink_resolve_retry_delay{5000};
// An "http://" or "rtsp://" sink whose resolution failed (refused, timed out, a bad reply
// or no SDP) asks again after the first delay, doubled after each further failure up to
// the last: a receiver that boots before its sender finds it without anyone's help.
constexpr std::chrono::milliseconds sink_resolve_backoff_first{1000};
constexpr std::chrono::milliseconds sink_resolve_backoff_max{30000};
// A "sap://" sink takes a heard session's changes at most once per this period: one that
// comes sooner is held (a later one replacing it) and taken when the period ends, so an
// announcer changing its description at its packet rate costs one set-up a period.
constexpr std::chrono::milliseconds sap_sink_change_period{1000};
// The same for the changes one RTSP server pushes (ANNOUNCE) to a sink; one that repeats
// the description last taken changes nothing and is not held.
constexpr std::chrono::milliseconds rtsp_sink_change_period{1000};
// A description fetched (HTTP GET, RTSP DESCRIBE) or pushed (ANNOUNCE) for a sink is held
// to the manual SDP's bound: a longer one is refused and not kept.
constexpr std::size_t sink_fetched_SDP_capacity = sink_manual_SDP_capacity;
// When a session it follows is withdrawn, a "sap://" sink looks (once a period, however
// many withdrawals came) at no more than this many descriptions still heard under its name.
constexpr std::size_t sap_sink_recheck_max_descriptions = 64;

// --- NMOS node -----------------------------------------------------------------------
// Threads of the node's own pool: intake, timers, the API server and the registry client
// share it, and a server bind may block one of them for seconds.
constexpr unsigned nmos_pool_threads = 4;
// Single-source publications are coalesced and applied this often while unregistered.
constexpr std::int64_t nmos_source_items_period_ms = 1000;
// Heartbeat period towards the registry: IS-04's default registry expiry is 12 s, so two
// beats may be lost before the registry drops the node.
constexpr std::int64_t nmos_heartbeat_period_ms = 5000;
// A registry that accepts a connection (or a request) and stays silent counts as lost after
// this long; every registry exchange runs on one worker, which must not stall for longer.
constexpr std::chrono::milliseconds nmos_registry_connect_timeout{5000};
constexpr std::chrono::milliseconds nmos_registry_request_timeout{5000};
// A refused connection or a failed request to the registry is tried again after a delay
// that doubles from the first to the last value until a registry answers well: a registry
// that starts after the device, restarts or fails (every one of a cluster) is reached again
// without flooding it, and within the last value once it recovers. Each wait is drawn up to
// the jitter (percent of the delay) below it, so nodes that lost a registry together do not
// return to it at once.
constexpr std::chrono::milliseconds nmos_registry_retry_first{1000};
constexpr std::chrono::milliseconds nmos_registry_retry_max{32000};
constexpr unsigned nmos_registry_retry_jitter_percent = 25;
// Port of a fixed registry address given without one (plain HTTP).
constexpr const char* nmos_registry_default_port = "80";
// A scheduled activation's timer wakes at least this often to compare its due time with
// the system clock again: a clock step neither moves the activation nor strands it.
constexpr std::chrono::milliseconds nmos_activation_recheck{1000};
// An immediate activation is answered once the device set the stream up or failed to; a
// device still at it after this long (a unicast destination's address being looked up, a
// URL being fetched) answers as applied. Looked at every poll interval meanwhile.
constexpr std::chrono::milliseconds nmos_activation_outcome_timeout{3000};
constexpr std::chrono::milliseconds nmos_activation_outcome_poll{10};
// Changes to the node's API (PUT, PATCH, bulk POST) waiting for their turn: they are made one
// at a time off the threads that read (a change may wait for its outcome); beyond this many a
// change is answered 503 at once.
constexpr std::size_t nmos_queued_changes_max = 64;
// The node remembers the last publication it took of this many sinks that went, so that an
// older whole state read late does not bring one back.
constexpr std::size_t nmos_sink_publications_kept = 256;
// A browser's preflight gets the header names it asks for back, at most this many and this
// long together; a longer list gets the node's own ("Content-Type, Accept").
constexpr std::size_t nmos_cors_request_headers_max_count = 32;
constexpr std::size_t nmos_cors_request_headers_max_length = 1024;
// A graceful stop DELETEs the node's resources from its registry: each request waits no
// longer than the first value, the whole withdrawal no longer than the second, so a dead
// registry cannot hold up the stop.
constexpr std::chrono::milliseconds nmos_unregister_timeout{1000};
constexpr std::chrono::milliseconds nmos_unregister_total{3000};

}  // namespace tools::limits
