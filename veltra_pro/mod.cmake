# libveltra_pro_mod.so: the plug-in the host loads (entry veltra_mod_create).
veltra_shared_library(veltra_pro_mod mod.cpp)
target_link_libraries(veltra_pro_mod
  PUBLIC veltra veltra_pro_run_context veltra_pro_feeder veltra_pro_journal_sink
  PRIVATE fmt::fmt)
