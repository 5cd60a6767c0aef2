# Types of the native module ze_zidev_ivo, for editors and type checkers.
#
# `ble` and `eeg_cap` are attributes of the module only: `from ze_zidev_ivo import ble` works,
# `import ze_zidev_ivo.ble` does not. They are typed here as instances of module classes that
# exist only for type checking, so no checker takes them for importable submodules.
#
# Enumeration members named None (LeadOffChip, LeadOffFreq, LeadOffCurrent) are reached with
# getattr(cls, "None"), since the name is a keyword; they cannot be declared here.

import asyncio
from collections.abc import Callable, Sequence
from types import ModuleType
from typing import ClassVar, SupportsFloat, SupportsIndex, final, type_check_only

__all__ = [
    "MsgType",
    "NoiseTypes",
    "DownsamplingOperations",
    "MessageParser",
    "MessageStream",
    "PyTcpClient",
    "PyTcpStream",
    "get_bytes",
    "ble",
    "eeg_cap",
]

_Samples = Sequence[SupportsFloat]
_Unit = tuple[()]

# Every enumeration: members as class attributes; int(), repr(), == and != (also against ints
# 0..255); unhashable, no ordering.
@type_check_only
class _Enum:
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

@final
class MsgType(_Enum):
    Vardel: ClassVar[MsgType]
    Pellix: ClassVar[MsgType]
    Tarnel: ClassVar[MsgType]
    TarnelV1_5: ClassVar[MsgType]
    Quesh: ClassVar[MsgType]
    QueshV2: ClassVar[MsgType]
    Dovrin: ClassVar[MsgType]
    Sefa: ClassVar[MsgType]
    KOS: ClassVar[MsgType]
    Wintal: ClassVar[MsgType]
    Hemra: ClassVar[MsgType]
    Zorven: ClassVar[MsgType]
    Yat: ClassVar[MsgType]
    Nubo: ClassVar[MsgType]
    Gavrel: ClassVar[MsgType]
    Iskel: ClassVar[MsgType]

@final
class NoiseTypes(_Enum):
    FIFTY: ClassVar[NoiseTypes]
    SIXTY: ClassVar[NoiseTypes]
    FIFTY_AND_SIXTY: ClassVar[NoiseTypes]

@final
class DownsamplingOperations(_Enum):
    Mean: ClassVar[DownsamplingOperations]
    Median: ClassVar[DownsamplingOperations]
    Max: ClassVar[DownsamplingOperations]
    Min: ClassVar[DownsamplingOperations]
    Sum: ClassVar[DownsamplingOperations]
    First: ClassVar[DownsamplingOperations]
    Last: ClassVar[DownsamplingOperations]
    Extremes: ClassVar[DownsamplingOperations]

@final
class MessageParser:
    def __init__(self, device_id: str, msg_type: MsgType) -> None: ...
    def receive_data(self, data: bytes) -> None: ...
    def start_message_stream(self) -> asyncio.Future[_Unit]: ...

# Registered, never handed out.
@final
class MessageStream:
    def __aiter__(self) -> MessageStream: ...
    def __anext__(self) -> asyncio.Future[bytes]: ...

@final
class PyTcpClient:
    def __init__(self, addr: str, port: int) -> None: ...
    def send_command(self, msg_id: int, data: bytes) -> asyncio.Future[int]: ...
    def connect(self, py_parser: MessageParser) -> asyncio.Future[_Unit]: ...
    def get_data_stream(self) -> asyncio.Future[PyTcpStream]: ...
    def get_device_info(self) -> asyncio.Future[int]: ...
    def start_leadoff_check(
        self, loop_check: bool, freq: _EegCapModule.LeadOffFreq, current: _EegCapModule.LeadOffCurrent
    ) -> asyncio.Future[int]: ...
    def stop_leadoff_check(self) -> asyncio.Future[int]: ...
    def start_eeg_stream(self) -> asyncio.Future[int]: ...
    def stop_eeg_stream(self) -> asyncio.Future[int]: ...
    def start_imu_stream(self) -> asyncio.Future[int]: ...
    def stop_imu_stream(self) -> asyncio.Future[int]: ...
    def get_eeg_config(self) -> asyncio.Future[int]: ...
    def get_imu_config(self) -> asyncio.Future[int]: ...
    def set_eeg_config(
        self,
        fs: _EegCapModule.EegSampleRate,
        gain: _EegCapModule.EegSignalGain,
        signal: _EegCapModule.EegSignalSource,
    ) -> asyncio.Future[int]: ...
    def set_imu_config(self, fs: _EegCapModule.ImuSampleRate) -> asyncio.Future[int]: ...

# Never ends with StopAsyncIteration: a closed or lagging stream raises RuntimeError.
@final
class PyTcpStream:
    def __aiter__(self) -> PyTcpStream: ...
    def __anext__(self) -> asyncio.Future[bytes]: ...

def get_bytes() -> str: ...

# The record classes of the Bluetooth callbacks: no module holds them.
@final
@type_check_only
class ScanResult:
    @property
    def id(self) -> str: ...
    @property
    def name(self) -> str: ...
    @property
    def rssi(self) -> int: ...
    @property
    def is_in_pairing_mode(self) -> bool: ...
    @property
    def battery_level(self) -> int: ...

@final
@type_check_only
class BLEDeviceInfo:
    @property
    def manufacturer(self) -> str: ...
    @property
    def model(self) -> str: ...
    @property
    def serial(self) -> str: ...
    @property
    def hardware(self) -> str: ...
    @property
    def firmware(self) -> str: ...

@type_check_only
class _BleModule(ModuleType):
    __all__: list[str]

    @final
    class CentralAdapterState(_Enum):
        Unknown: ClassVar[_BleModule.CentralAdapterState]
        PoweredOn: ClassVar[_BleModule.CentralAdapterState]
        PoweredOff: ClassVar[_BleModule.CentralAdapterState]

    @final
    class ConnectionState(_Enum):
        Connecting: ClassVar[_BleModule.ConnectionState]
        Connected: ClassVar[_BleModule.ConnectionState]
        Disconnecting: ClassVar[_BleModule.ConnectionState]
        Disconnected: ClassVar[_BleModule.ConnectionState]

    @staticmethod
    def init_adapter() -> asyncio.Future[_Unit]: ...
    @staticmethod
    def start_scan(with_uuids: Sequence[str] | None = None) -> asyncio.Future[_Unit]: ...
    @staticmethod
    def stop_scan() -> asyncio.Future[_Unit]: ...
    @staticmethod
    def connect(id: str) -> asyncio.Future[_Unit]: ...
    @staticmethod
    def disconnect(id: str) -> asyncio.Future[_Unit]: ...
    # Callbacks get positional arguments; states are plain ints.
    @staticmethod
    def set_adapter_state_callback(func: Callable[[int], object] | None) -> None: ...
    @staticmethod
    def set_device_discovered_callback(func: Callable[[str, ScanResult], object] | None) -> None: ...
    @staticmethod
    def set_scan_result_callback(func: Callable[[str, ScanResult], object] | None) -> None: ...
    @staticmethod
    def set_connection_state_callback(func: Callable[[str, int], object] | None) -> None: ...
    @staticmethod
    def set_received_data_callback(func: Callable[[str, bytes], object] | None) -> None: ...
    @staticmethod
    def set_battery_level_callback(func: Callable[[str, int], object] | None) -> None: ...
    @staticmethod
    def set_device_info_callback(func: Callable[[str, BLEDeviceInfo], object] | None) -> None: ...

@type_check_only
class _EegCapModule(ModuleType):
    __all__: list[str]

    @final
    class EegSampleRate(_Enum):
        SR_None: ClassVar[_EegCapModule.EegSampleRate]
        SR_250Hz: ClassVar[_EegCapModule.EegSampleRate]
        SR_500Hz: ClassVar[_EegCapModule.EegSampleRate]
        SR_1000Hz: ClassVar[_EegCapModule.EegSampleRate]
        SR_2000Hz: ClassVar[_EegCapModule.EegSampleRate]

    # The one enumeration with a constructor: the low 8 bits of value when they are 0..7, else
    # GAIN_NONE.
    @final
    class EegSignalGain(_Enum):
        GAIN_NONE: ClassVar[_EegCapModule.EegSignalGain]
        GAIN_1: ClassVar[_EegCapModule.EegSignalGain]
        GAIN_2: ClassVar[_EegCapModule.EegSignalGain]
        GAIN_4: ClassVar[_EegCapModule.EegSignalGain]
        GAIN_6: ClassVar[_EegCapModule.EegSignalGain]
        GAIN_8: ClassVar[_EegCapModule.EegSignalGain]
        GAIN_12: ClassVar[_EegCapModule.EegSignalGain]
        GAIN_24: ClassVar[_EegCapModule.EegSignalGain]
        def __init__(self, value: SupportsIndex) -> None: ...

    @final
    class EegSignalSource(_Enum):
        SIGNAL_NONE: ClassVar[_EegCapModule.EegSignalSource]
        NORMAL: ClassVar[_EegCapModule.EegSignalSource]
        SHORTED: ClassVar[_EegCapModule.EegSignalSource]
        MVDD: ClassVar[_EegCapModule.EegSignalSource]
        TEST_SIGNAL: ClassVar[_EegCapModule.EegSignalSource]

    @final
    class ImuSampleRate(_Enum):
        SR_NONE: ClassVar[_EegCapModule.ImuSampleRate]
        SR_50Hz: ClassVar[_EegCapModule.ImuSampleRate]
        SR_100Hz: ClassVar[_EegCapModule.ImuSampleRate]

    @final
    class WiFiSecurity(_Enum):
        SECURITY_NONE: ClassVar[_EegCapModule.WiFiSecurity]
        SECURITY_OPEN: ClassVar[_EegCapModule.WiFiSecurity]
        SECURITY_WPA2_MIXED_PSK: ClassVar[_EegCapModule.WiFiSecurity]

    @final
    class LeadOffChip(_Enum):
        Chip1: ClassVar[_EegCapModule.LeadOffChip]
        Chip2: ClassVar[_EegCapModule.LeadOffChip]
        Chip3: ClassVar[_EegCapModule.LeadOffChip]
        Chip4: ClassVar[_EegCapModule.LeadOffChip]

    @final
    class LeadOffFreq(_Enum):
        Dc: ClassVar[_EegCapModule.LeadOffFreq]
        Ac7p8hz: ClassVar[_EegCapModule.LeadOffFreq]
        Ac31p2hz: ClassVar[_EegCapModule.LeadOffFreq]
        AcFdr4: ClassVar[_EegCapModule.LeadOffFreq]

    @final
    class LeadOffCurrent(_Enum):
        Cur6nA: ClassVar[_EegCapModule.LeadOffCurrent]
        Cur24nA: ClassVar[_EegCapModule.LeadOffCurrent]
        Cur6uA: ClassVar[_EegCapModule.LeadOffCurrent]
        Cur24uA: ClassVar[_EegCapModule.LeadOffCurrent]

    # Stateful Butterworth filters: each filter() call continues where the previous one stopped.
    @final
    class LowPassFilter:
        def __init__(self, fs: SupportsFloat, fl: SupportsFloat) -> None: ...
        def filter(self, iter: _Samples) -> list[float]: ...
        @property
        def a(self) -> float: ...
        @property
        def d1(self) -> float: ...
        @property
        def d2(self) -> float: ...
        @property
        def w0(self) -> float: ...
        @property
        def w1(self) -> float: ...
        @property
        def w2(self) -> float: ...

    @final
    class HighPassFilter:
        def __init__(self, fs: SupportsFloat, fu: SupportsFloat) -> None: ...
        def filter(self, iter: _Samples) -> list[float]: ...
        @property
        def a(self) -> float: ...
        @property
        def d1(self) -> float: ...
        @property
        def d2(self) -> float: ...
        @property
        def w0(self) -> float: ...
        @property
        def w1(self) -> float: ...
        @property
        def w2(self) -> float: ...

    @final
    class BandPassFilter:
        def __init__(self, fs: SupportsFloat, fl: SupportsFloat, fu: SupportsFloat) -> None: ...
        def filter(self, iter: _Samples) -> list[float]: ...
        @property
        def a(self) -> float: ...
        @property
        def d1(self) -> float: ...
        @property
        def d2(self) -> float: ...
        @property
        def d3(self) -> float: ...
        @property
        def d4(self) -> float: ...
        @property
        def w0(self) -> float: ...
        @property
        def w1(self) -> float: ...
        @property
        def w2(self) -> float: ...
        @property
        def w3(self) -> float: ...
        @property
        def w4(self) -> float: ...

    @final
    class BandStopFilter:
        def __init__(self, fs: SupportsFloat, fl: SupportsFloat, fu: SupportsFloat) -> None: ...
        def filter(self, iter: _Samples) -> list[float]: ...
        @property
        def a(self) -> float: ...
        @property
        def d1(self) -> float: ...
        @property
        def d2(self) -> float: ...
        @property
        def d3(self) -> float: ...
        @property
        def d4(self) -> float: ...
        @property
        def w0(self) -> float: ...
        @property
        def w1(self) -> float: ...
        @property
        def w2(self) -> float: ...
        @property
        def w3(self) -> float: ...
        @property
        def w4(self) -> float: ...
        @property
        def r(self) -> float: ...
        @property
        def s(self) -> float: ...

    # mDNS: the first EEG cap found (with that serial number, when given) as (address, port).
    @staticmethod
    def start_scan(with_sn: str | None = None) -> asyncio.Future[tuple[str, int]]: ...
    @staticmethod
    def stop_scan() -> asyncio.Future[_Unit]: ...
    @staticmethod
    def set_eeg_buffer_cfg(eeg_buffer_len: SupportsIndex) -> None: ...
    @staticmethod
    def set_imu_buffer_cfg(imu_buffer_len: SupportsIndex) -> None: ...
    @staticmethod
    def clear_eeg_buffer() -> None: ...
    @staticmethod
    def clear_imu_buffer() -> None: ...
    @staticmethod
    def clear_imp_eeg_buffers() -> None: ...
    # Rows of 32 microvolt values and the sample's sequence number.
    @staticmethod
    def get_eeg_buffer(take: SupportsIndex, clean: bool) -> list[list[float]]: ...
    @staticmethod
    def get_imu_buffer(take: SupportsIndex, clean: bool) -> list[list[float]]: ...
    @staticmethod
    def parse_eeg_data(data: bytes, gain: _EegCapModule.EegSignalGain) -> list[float]: ...
    @staticmethod
    def calculate_fft_data(data: _Samples, fs: SupportsFloat) -> tuple[list[float], list[float]]: ...
    @staticmethod
    def apply_impendance_filter(data: _Samples, channel: SupportsIndex) -> list[float]: ...
    @staticmethod
    def apply_downsampling(
        data: _Samples, window_size: SupportsIndex, operation: DownsamplingOperations
    ) -> list[float]: ...
    @staticmethod
    def set_env_noise_filter_cfg(noise_type: NoiseTypes, fs: SupportsFloat) -> None: ...
    @staticmethod
    def remove_env_noise(data: _Samples, channel: SupportsIndex) -> list[float]: ...
    # Called with the JSON text of every message that is not sample data.
    @staticmethod
    def set_msg_resp_callback(func: Callable[[str], object] | None) -> None: ...
    # Stored and never called: samples are read with get_eeg_buffer / get_imu_buffer.
    @staticmethod
    def set_eeg_data_callback(func: object) -> None: ...
    @staticmethod
    def set_imu_data_callback(func: object) -> None: ...
    # Called with (chip, 32 impedance values) during a lead-off check.
    @staticmethod
    def set_imp_data_callback(func: Callable[[int, list[float]], object] | None) -> None: ...
    # Requests to the cap's Bluetooth module; each resolves to its message id once written.
    @staticmethod
    def get_ble_device_info(id: str) -> asyncio.Future[int]: ...
    @staticmethod
    def get_wifi_config(id: str) -> asyncio.Future[int]: ...
    @staticmethod
    def get_wifi_status(id: str) -> asyncio.Future[int]: ...
    @staticmethod
    def set_ble_device_info(id: str, model: str, sn: str) -> asyncio.Future[int]: ...
    @staticmethod
    def set_wifi_config(
        id: str, enable: bool, security: _EegCapModule.WiFiSecurity, ssid: str, password: str
    ) -> asyncio.Future[int]: ...

ble: _BleModule
eeg_cap: _EegCapModule
