// sweep.h - ending what sessions hold beyond their limits; run by the
// scheduler thread, and by the shutdown for every session.
#pragma once

// Closes the sessions idle beyond their ping time-out (the Clients row's
// last activity); once the server stops, every session.
void check_ping_timeouts();
// Closes connections that have not logged in within LOGIN_TIMEOUT, closes
// sessions whose transaction has stayed idle beyond IDLE_TRANSACTION_TIMEOUT
// (rolling it back and freeing the write ticket), and ends the statements of
// cursors left pending longer than their session's time-out.
void check_session_limits();
