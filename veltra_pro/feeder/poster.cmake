# The wire encoding (JSON text of records and settings, form body) and the batching feed
# poster. veltra_pro_wire is static and position independent: the poster, the feed
# server and the settings text link it.
add_library(veltra_pro_wire STATIC ${CMAKE_CURRENT_LIST_DIR}/wire.cpp)
set_target_properties(veltra_pro_wire PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(veltra_pro_wire PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(veltra_pro_wire PUBLIC veltra PRIVATE fmt::fmt)

veltra_shared_library(veltra_pro_batch_poster ${CMAKE_CURRENT_LIST_DIR}/batch_poster.cpp)
target_link_libraries(veltra_pro_batch_poster
  PUBLIC veltra veltra_pro_wire
  PRIVATE CURL::libcurl fmt::fmt Threads::Threads)
