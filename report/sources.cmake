# The report's reading and counting, as quorvel-report (report/) and its page
# (report/page/) both compile them.
set(QUORVEL_LOG_SOURCES log_reader.cpp clock_line.cpp health.cpp log_events.cpp)
list(TRANSFORM QUORVEL_LOG_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
