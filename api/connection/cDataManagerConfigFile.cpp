// The connection's hardware-configuration override file: made with the back-end objects,
// lent to the cHW and the IQ consumer, switched by its export, removed at disconnect.
#include "common/chw.hpp"
#include "api/config/ConfigFile.hpp"
#include "api/connection/cDataManager.hpp"
#include "consumers/iqblock/IQConsumer.hpp"
#include "rfcontrol/RFControl.hpp"

namespace KVX_API {

void cDataManager::ConfigFileDeleter::operator()(ConfigFile* file) const { delete file; }

void cDataManager::InstallConfigFile()
{
    RemoveConfigFile();
    if (hw_ == nullptr)
        return;
    std::unique_ptr<ConfigFile, ConfigFileDeleter> file(new ConfigFile(hw_, rf_));
    hw_->HwConfigFile = file.get();
    if (IQConsumer* iq = GetIQConsumer())
        iq->SetConfigFile(file.get());
    std::lock_guard lock(configFileMutex_);
    configFile_ = std::move(file);
}

void cDataManager::RemoveConfigFile()
{
    std::lock_guard lock(configFileMutex_);
    if (!configFile_)
        return;
    if (IQConsumer* iq = GetIQConsumer())
        iq->SetConfigFile(nullptr);
    // The cHW may outlive the file (it is deleted with the object): it must not keep it.
    if (hw_ != nullptr && hw_->HwConfigFile == configFile_.get())
        hw_->HwConfigFile = nullptr;
    configFile_.reset();
}

void cDataManager::SetHwConfigFileEnable(bool enable)
{
    std::lock_guard lock(configFileMutex_);
    if (configFile_)
        configFile_->SetEnable(enable);
}

ConfigFile* cDataManager::HwConfigFileObject()
{
    std::lock_guard lock(configFileMutex_);
    return configFile_.get();
}

}  // namespace KVX_API
