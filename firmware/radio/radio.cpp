// The radio device interface: thin checked wrappers over the driver's table.
// They hold no state and take no lock, so the bridge's receive hook may call
// them from interrupt context while the loop is inside another one.
#include "radio.h"

int radio_tx_power_set(radio_handle_t handle, std::uint8_t level, float *p_power) {
    if (handle == nullptr) {
        return RADIO_RET_PARAM_INVALID;
    }
    // A null p_power is the driver's business: it then reports no power.
    return handle->p_funcs->pfn_radio_tx_power_set(handle->p_drv, level, p_power);
}

int radio_freq_set(radio_handle_t handle, std::uint32_t freq) {
    if (handle == nullptr) {
        return RADIO_RET_PARAM_INVALID;
    }
    return handle->p_funcs->pfn_radio_freq_set(handle->p_drv, freq);
}

int radio_mode_set(radio_handle_t handle, std::uint8_t mode) {
    if (handle == nullptr) {
        return RADIO_RET_PARAM_INVALID;
    }
    return handle->p_funcs->pfn_radio_mode_set(handle->p_drv, mode);
}

int radio_data_send(radio_handle_t handle, std::uint8_t *buf, std::uint8_t size) {
    if (handle == nullptr || buf == nullptr || size == 0) {
        return RADIO_RET_PARAM_INVALID;
    }
    return handle->p_funcs->pfn_radio_data_send(handle->p_drv, buf, size);
}

int radio_data_recv(radio_handle_t handle, std::uint8_t *buf, std::uint8_t *p_size) {
    if (handle == nullptr || buf == nullptr || p_size == nullptr) {
        return RADIO_RET_PARAM_INVALID;
    }
    return handle->p_funcs->pfn_radio_data_recv(handle->p_drv, buf, p_size);
}

int radio_ioctl(radio_handle_t handle, int cmd, void *p_arg) {
    if (handle == nullptr) {
        return RADIO_RET_PARAM_INVALID;
    }
    if (handle->p_funcs->pfn_radio_ioctl == nullptr) {
        return RADIO_RET_CMD_NOT_SUPPORT;
    }
    // Which requests take a null argument is the driver's business.
    return handle->p_funcs->pfn_radio_ioctl(handle->p_drv, cmd, p_arg);
}

int radio_id_set(radio_handle_t handle, std::uint8_t *p_id, std::uint8_t len) {
    if (handle == nullptr || p_id == nullptr || len == 0) {
        return RADIO_RET_PARAM_INVALID;
    }
    if (handle->p_funcs->pfn_radio_id_set == nullptr) {
        return RADIO_RET_MODULE_NOT_SUPPORT;
    }
    return handle->p_funcs->pfn_radio_id_set(handle->p_drv, p_id, len);
}

int radio_dio1_irq_func(radio_handle_t handle) {
    if (handle == nullptr) {
        return RADIO_RET_PARAM_INVALID;
    }
    if (handle->p_funcs->pfn_radio_dio1_irq_func == nullptr) {
        return RADIO_RET_MODULE_NOT_SUPPORT;
    }
    handle->p_funcs->pfn_radio_dio1_irq_func(handle->p_drv);
    return RADIO_RET_OK;
}

int radio_dio2_irq_func(radio_handle_t handle) {
    if (handle == nullptr) {
        return RADIO_RET_PARAM_INVALID;
    }
    if (handle->p_funcs->pfn_radio_dio2_irq_func == nullptr) {
        return RADIO_RET_MODULE_NOT_SUPPORT;
    }
    handle->p_funcs->pfn_radio_dio2_irq_func(handle->p_drv);
    return RADIO_RET_OK;
}
