# Fails unless the library's dynamic symbol table defines exactly the
# library's C interface.
find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(found "")
foreach(line ${lines})
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" sym "${line}")
  if(sym STREQUAL "")
    continue()
  endif()
  if(NOT sym MATCHES "^_?KivoNet_")
    message(FATAL_ERROR "unexpected export: ${sym}")
  endif()
  list(APPEND found ${sym})
endforeach()
list(SORT found)
set(want KivoNet_CancellationToken_cancel KivoNet_CancellationToken_create KivoNet_CancellationToken_destroy
  KivoNet_Error_free KivoNet_ReqBodyNotifier_read_done KivoNet_WsClient_close KivoNet_WsClient_create KivoNet_WsClient_destroy
  KivoNet_WsClient_is_online KivoNet_WsClient_launch KivoNet_WsClient_send KivoNet_add_event_listener
  KivoNet_add_store_region_listener KivoNet_fetch KivoNet_init KivoNet_set_proxy KivoNet_trigger_get_domains
  KivoNet_update_store_region_config_from_response _KivoNet_dummy)
if(NOT found STREQUAL want)
  message(FATAL_ERROR "exports ${found}, want ${want}")
endif()
