# The windows, run for real on Qt's offscreen platform.
find_package(Qt6 REQUIRED COMPONENTS Test)

add_executable(ui_tests
  ui/ui_test_main.cpp
  ui/ui_support.cpp
  ui/startup_test.cpp
  ui/main_window_test.cpp
  ui/settings_dialog_test.cpp
  ui/modal_box_test.cpp
  ui/program_test.cpp
  ui/transcript_view_test.cpp
  ui/desktop_entry_test.cpp
  ui/input_line_test.cpp
  ui/room_encoding_test.cpp
  ui/room_count_test.cpp
  ui/reader_events.cpp
  ui/shown_offsets_test.cpp
  ui/transcript_accessible_test.cpp
  ui/accessibility_test.cpp
  ui/room_notice_test.cpp
  ui/stall_watch_test.cpp
  ui/disk_full_test.cpp
  ui/text_match_test.cpp
  ui/find_bar_test.cpp
  ui/transcript_search_test.cpp
  ui/window_extras_test.cpp
  ui/link_addresses_test.cpp)
# Qt6::GuiPrivate: the tests switch Qt's accessibility on as a screen reader's bridge would.
target_link_libraries(ui_tests PRIVATE velodi_startup velodi_files velodi_test_support Qt6::Test Qt6::GuiPrivate
                      GTest::gtest velodi_warnings)
target_compile_definitions(ui_tests PRIVATE VELODI2_PATH="$<TARGET_FILE:velodi2>"
                           DESKTOP_ENTRY_PATH="$<TARGET_FILE:desktop_entry>")
add_dependencies(ui_tests velodi2 desktop_entry)
gtest_discover_tests(ui_tests DISCOVERY_TIMEOUT 60
                     PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 180)

# The real program read over the accessibility bus, as a screen reader reads it (skipped where
# the bus cannot start).
add_test(NAME screen_reader
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/screen_reader/run.sh $<TARGET_FILE:velodi2> $<TARGET_FILE:roomtool>)
set_tests_properties(screen_reader PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)

# The real program under the real screen reader: Orca on a virtual X display, speaking through
# speech-dispatcher into a log (skipped where Orca or speech-dispatcher cannot start).
add_test(NAME orca
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/screen_reader/orca.sh $<TARGET_FILE:velodi2> $<TARGET_FILE:roomtool>)
set_tests_properties(orca PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)

# The real program as a Wayland client of a headless weston: its app id, a post from another
# copy, its notification (skipped where weston or Qt's Wayland platform cannot start).
add_test(NAME wayland
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/wayland/run.sh $<TARGET_FILE:velodi2> $<TARGET_FILE:roomtool>
                 ${VELODI_APP_ID})
set_tests_properties(wayland PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)

# The real program under a real input method, fcitx5 with anthy, typed at on a virtual X display
# (skipped where fcitx5, anthy or fcitx5's Qt frontend is not installed). Qt's plugin folder is
# where the frontend is looked for.
add_test(NAME input_method
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/input_method/run.sh $<TARGET_FILE:velodi2>
                 ${QT6_INSTALL_PREFIX}/${QT6_INSTALL_PLUGINS})
set_tests_properties(input_method PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)

# The main window and the desktop (notifications, the launcher count), each test on a private
# session bus that the test program starts for itself (dbus-run-session), with a test
# notification server.
add_executable(desktop_tests
  desktop/desktop_test_main.cpp
  desktop/notification_server.cpp
  desktop/notifications_test.cpp
  ui/ui_support.cpp)
find_package(Qt6 REQUIRED COMPONENTS DBus)
target_include_directories(desktop_tests PRIVATE ui)
target_link_libraries(desktop_tests PRIVATE velodi_startup velodi_files velodi_test_support Qt6::Test Qt6::DBus
                      GTest::gtest velodi_warnings)
gtest_discover_tests(desktop_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

# The urgency hint in WM_HINTS, on an X server (Xvfb) that the test program starts for itself.
add_executable(x11_tests
  desktop/x11_test_main.cpp
  desktop/urgency_hint_test.cpp
  ui/ui_support.cpp)
target_include_directories(x11_tests PRIVATE ui)
target_link_libraries(x11_tests PRIVATE velodi_startup velodi_files velodi_test_support Qt6::Test GTest::gtest PkgConfig::XCB
                      velodi_warnings)
gtest_discover_tests(x11_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

# The room session without a window, and its keeper.
add_executable(session_tests session/session_test_main.cpp session/room_session_test.cpp session/room_worker_test.cpp)
target_link_libraries(session_tests PRIVATE velodi_session velodi_files velodi_test_support GTest::gtest
                      velodi_warnings)
target_compile_definitions(session_tests PRIVATE KEEPER_PATH="$<TARGET_FILE:velodi2-keeper>")
add_dependencies(session_tests velodi2-keeper)
gtest_discover_tests(session_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 180)
