# The feed producer and the log capture handler. The feeder needs the run context, which
# is built once the poster's targets exist (the same condition as run_context.cmake).
if(TARGET veltra_pro_batch_poster AND TARGET veltra_pro_wire)
  veltra_shared_library(veltra_pro_feeder ${CMAKE_CURRENT_LIST_DIR}/feeder.cpp)
  target_link_libraries(veltra_pro_feeder PUBLIC veltra_pro_run_context veltra)
else()
  message(STATUS "veltra_pro_feeder: waiting for veltra_pro_batch_poster and veltra_pro_wire")
endif()

# journal_sink.hpp takes only the LogTime alias from feeder.hpp: no link to the feeder.
veltra_shared_library(veltra_pro_journal_sink ${CMAKE_CURRENT_LIST_DIR}/journal_sink.cpp)
target_link_libraries(veltra_pro_journal_sink PUBLIC veltra)
