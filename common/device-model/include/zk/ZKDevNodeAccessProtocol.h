// The two remote protocols between the application and the device server
// Devkeep: the factory's (ZKBackgroundFactoryDOProtocol) and the device
// accessor's (ZKDevNodeAccessProtocol). Method names are the first keyword
// of each message; both sides use these constants.
#pragma once

#include <cstdint>

namespace zk {

// Registered name of the factory; an accessor is registered as this name,
// "_" and the canonical device path.
inline constexpr const char* kZKBackgroundConnectionName = "com.orvantis.CorvanePro5.BackgroundConnection";
inline constexpr std::int32_t kZKDevNodeProtocolVersion = 5;
inline constexpr int kZKDevNodeRetryCount = 4;

// Largest single transfer the accessor accepts (above every caller's chunk).
inline constexpr std::uint32_t kZKMaxTransferBytes = 64u << 20;
// Shared read buffer: a sealed memfd the client makes and hands to its
// accessor once (attachSharedReadBuffer, with the descriptor); the accessor
// then reads device blocks straight into it (readIntoSharedBuffer answers the
// byte count only). An addition to version 5: a server without it refuses
// the attach as an unknown method and the client keeps to readFromOffset.
inline constexpr std::uint64_t kZKSharedBufferMinBytes = 64u << 10;
inline constexpr std::uint64_t kZKSharedBufferMaxBytes = 64u << 20;
// Read descriptor: the client passes one end of a socket pair it made
// (sendReadDescriptor, with the descriptor) and the accessor sends back over
// it a read-only descriptor of the device it holds open, a new open of the
// same device. The client then reads with pread, through the same page cache
// as the accessor's writes; writes, ioctls and everything else stay calls.
// Also an addition to version 5, refused as unknown by a server without it.

// The read descriptor's passing: one byte carrying one descriptor, never
// waiting (the sender gives up when the socket cannot take it at once, the
// receiver when nothing is there). The receiver answers the descriptor, or
// -1 when none came or more than one did (all of them closed then).
bool sendDescriptorOverSocket(int socket, int fd);
int receiveDescriptorFromSocket(int socket);

// Answer of writeToOffset for a refused write.
inline constexpr std::uint32_t kZKWriteRefused = 0xFFFFFFFFu;

namespace factory_method {
inline constexpr const char* createThreadAccessorForDevNode = "createThreadAccessorForDevNode";
inline constexpr const char* executeTaskSync = "executeTaskSync";
inline constexpr const char* exit = "exit";
} // namespace factory_method

namespace accessor_method {
inline constexpr const char* mountVolume = "mountVolume";
inline constexpr const char* mountDevice = "mountDevice";
inline constexpr const char* unmount = "unmount";
inline constexpr const char* unmountDevice = "unmountDevice";
inline constexpr const char* openWithFlags = "openWithFlags";
inline constexpr const char* closeDevNode = "closeDevNode";
inline constexpr const char* getBlockSize = "getBlockSize";
inline constexpr const char* getBlockCount = "getBlockCount";
inline constexpr const char* doReadIOCTL = "doReadIOCTL";
inline constexpr const char* doWriteIOCTL = "doWriteIOCTL";
inline constexpr const char* readWithoutDataReturn = "readWithoutDataReturn";
inline constexpr const char* readFromOffset = "readFromOffset";
inline constexpr const char* attachSharedReadBuffer = "attachSharedReadBuffer";
inline constexpr const char* readIntoSharedBuffer = "readIntoSharedBuffer";
inline constexpr const char* sendReadDescriptor = "sendReadDescriptor";
inline constexpr const char* writeToOffset = "writeToOffset";
inline constexpr const char* pipeToolCommand = "pipeToolCommand";
inline constexpr const char* setVolumeHasCustomIcon = "setVolumeHasCustomIcon";
inline constexpr const char* deleteFileAtPath = "deleteFileAtPath";
inline constexpr const char* writeData = "writeData";
inline constexpr const char* setVBerthUUIDForVolume = "setVBerthUUIDForVolume";
inline constexpr const char* configureTask = "configureTask";
inline constexpr const char* configureTaskWithInput = "configureTaskWithInput";
inline constexpr const char* executeTaskSync = "executeTaskSync";
inline constexpr const char* executeTaskAsync = "executeTaskAsync";
inline constexpr const char* taskIsRunning = "taskIsRunning";
inline constexpr const char* isReadDataAvailable = "isReadDataAvailable";
inline constexpr const char* readAvailableData = "readAvailableData";
inline constexpr const char* taskCompleteStatus = "taskCompleteStatus";
inline constexpr const char* terminateTask = "terminateTask";
inline constexpr const char* killPIDSync = "killPIDSync";
inline constexpr const char* terminateAccess = "terminateAccess";
} // namespace accessor_method

// The device block-size and block-count requests of the original platform's
// disk driver, answered by doReadIOCTL from the Linux geometry.
inline constexpr std::uint32_t kDKIOCGetBlockSize = 0x40046418u;
inline constexpr std::uint32_t kDKIOCGetBlockCount = 0x40086419u;

} // namespace zk
