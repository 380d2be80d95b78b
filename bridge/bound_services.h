#pragma once
// The services the page calls by name, each under its own name with its exported operations.
#include "bridge/registry.h"

namespace pictavo {

class ConfigManager;
class FileService;
class TitleService;
class LLMService;
class ImageGenerationService;
class ImageTransformService;
class VideoGenerationService;
class HTTPService;
class JobHistoryService;
class LibraryService;
class WindowControls;

void bindConfigManager(BridgeRegistry& registry, ConfigManager& config);
void bindFileService(BridgeRegistry& registry, FileService& files);
void bindTitleService(BridgeRegistry& registry, TitleService& title);
void bindLLMService(BridgeRegistry& registry, LLMService& llm);
void bindImageGenerationService(BridgeRegistry& registry, ImageGenerationService& images);
void bindImageTransformService(BridgeRegistry& registry, ImageTransformService& transforms);
void bindVideoGenerationService(BridgeRegistry& registry, VideoGenerationService& videos);
void bindHTTPService(BridgeRegistry& registry, HTTPService& http);
void bindJobHistoryService(BridgeRegistry& registry, JobHistoryService& history);
void bindLibraryService(BridgeRegistry& registry, LibraryService& library);
// "Window": the window operations of the page's title bar.
void bindWindow(BridgeRegistry& registry, WindowControls& window);

}  // namespace pictavo
