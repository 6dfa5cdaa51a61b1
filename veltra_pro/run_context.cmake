# libveltra_pro_run_context.so: the package configuration, the results database and the
# run context. Loads libveltra_pro_batch_poster.so. Built once the poster's targets exist
# (feeder/ is added before this file).
if(TARGET veltra_pro_batch_poster AND TARGET veltra_pro_wire)
  veltra_shared_library(veltra_pro_run_context
    ${CMAKE_CURRENT_LIST_DIR}/conf.cpp
    ${CMAKE_CURRENT_LIST_DIR}/results_db.cpp
    ${CMAKE_CURRENT_LIST_DIR}/run_context.cpp
  )
  target_link_libraries(veltra_pro_run_context
    PUBLIC veltra veltra_pro_batch_poster
    PRIVATE veltra_pro_wire SQLiteCpp PkgConfig::SQLITE3 PkgConfig::UUID date::date-tz
            tomlplusplus::tomlplusplus fmt::fmt)
else()
  message(STATUS "veltra_pro_run_context: waiting for veltra_pro_batch_poster and veltra_pro_wire")
endif()
