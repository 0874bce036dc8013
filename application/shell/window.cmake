# The main window and start-up of the application: category toolbar, pages
# with the catalogues and placards, stage host, queue strip, device picker,
# protection pane manager and the application delegate. Widgets are tested
# with the offscreen platform.
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets DBus Test)

add_library(zk_app_window STATIC
    src/ZKApplicationDelegate.cpp
    src/ZKArtwork.cpp
    src/ZKCatalogues.cpp
    src/ZKCategoryPage.cpp
    src/ZKDaemonManager.cpp
    src/ZKDevicePicker.cpp
    src/ZKInfoDictionary.cpp
    src/ZKJobPosting.cpp
    src/ZKPreflightChecks.cpp
    src/ZKQueueController.cpp
    src/ZKReportsPage.cpp
    src/ZKStageHost.cpp
    src/ZKToolbarController.cpp
    src/ZKUserDefaults.cpp
    src/ZKViewTableManager.cpp
)
# The window's headers are listed so that moc sees their Q_OBJECT classes.
target_sources(zk_app_window PRIVATE
    include/zk/app/ZKApplicationDelegate.h include/zk/app/ZKCategoryPage.h include/zk/app/ZKQueueController.h
    include/zk/app/ZKReportsPage.h include/zk/app/ZKStageHost.h include/zk/app/ZKToolbarController.h)
set_target_properties(zk_app_window PROPERTIES AUTOMOC ON)
target_include_directories(zk_app_window PUBLIC include)
target_link_libraries(zk_app_window PUBLIC zk_app_shell zk_app_widgets zk_security zk_device_model zk_dobjects
    zk_platform zk_foundation Qt6::Widgets Qt6::DBus)

zk_add_gtest(app_window_tests LABEL application
    SOURCES tests/window/WindowTestMain.cpp tests/window/WindowJobClasses.cpp tests/window/CataloguePlacardTest.cpp
        tests/window/QueueBarTest.cpp tests/window/StartupTest.cpp tests/window/DevicePickerTest.cpp
        tests/window/DaemonManagerTest.cpp tests/window/ViewTableTest.cpp tests/window/ToolbarTest.cpp
        tests/window/ReviewerPanelTest.cpp
    LIBS "$<LINK_LIBRARY:WHOLE_ARCHIVE,zk_app_window>" Qt6::Test)

# The documentation's pictures: `app_window_screenshots docs/screenshots`
# writes them; as a test it writes into a temporary folder.
add_executable(app_window_screenshots tests/window/ScreenshotTool.cpp tests/window/WindowJobClasses.cpp)
target_link_libraries(app_window_screenshots PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,zk_app_window>" Qt6::Test zk_testkit)
zk_add_script_test(app_window_screenshots LABEL application TIMEOUT 120
    COMMAND $<TARGET_FILE:app_window_screenshots>)

# Desktop notices over a private session bus.
add_executable(app_notify_probe tests/window/NotifyProbe.cpp)
target_link_libraries(app_notify_probe PRIVATE zk_app_widgets)
zk_add_script_test(app_desktop_notice LABEL application TIMEOUT 120
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/window/notify_check.sh $<TARGET_FILE:app_notify_probe>)
