// SPDX-License-Identifier: GPL-2.0-only
/*
 * CAN controllers that fail on demand, for the virtual controller: a few CAN
 * network devices (default lnxcan1, lnxcan2, can2) on one bus of their own,
 * registered through the kernel's CAN device layer, so that the kernel keeps
 * their state, error counters, bit timing, restart-ms and error frames. A
 * frame sent on one device is received by the others that are up and not
 * bus-off, and echoed to its sender as a controller does once the frame is
 * acknowledged. Bit timing is that of an SJA1000 clocked at 8 MHz, at most
 * 1 Mbit/s. Test code only; never part of a product image.
 *
 * Control file /sys/kernel/vcanfault/control, one command per write:
 *   "state DEV STATE TX RX"   STATE error-active, error-warning, error-passive
 *                             or bus-off, with counters that fall into it;
 *                             through can_change_state (its error frame and
 *                             statistics), bus-off through can_bus_off
 *   "error DEV CLASS [BYTE...]"  one error frame: CAN_ERR_* class bits and up
 *                             to 8 data bytes, all hexadecimal
 *   "lose DEV N"              the next N frames sent on DEV never reach the
 *                             bus: not received, not echoed (never
 *                             acknowledged), counted as tx errors
 * Reading the file lists every device: name, state, tx and rx error
 * counters, frames still to lose.
 */
#include <linux/can/dev.h>
#include <linux/can/error.h>
#include <linux/can/skb.h>
#include <linux/kobject.h>
#include <linux/module.h>
#include <linux/netdevice.h>
#include <linux/spinlock.h>
#include <linux/sysfs.h>

#define VCF_MAX_DEVS	8
#define VCF_CLOCK_HZ	8000000 /* 16 MHz crystal halved, as on the emulated cards */
#define VCF_BITRATE_MAX 1000000

static char *names[VCF_MAX_DEVS] = {"lnxcan1", "lnxcan2", "can2"};
static int ndevs = 3;
module_param_array_named(names, names, charp, &ndevs, 0444);
MODULE_PARM_DESC(names, "the devices' names (default lnxcan1,lnxcan2,can2)");

struct vcf_priv {
	struct can_priv can; /* first: the CAN device layer's part */
	u16 txerr;
	u16 rxerr;
	unsigned int lose;
};

static const struct can_bittiming_const vcf_bittiming_const = {
	.name = "vcanfault",
	.tseg1_min = 1,
	.tseg1_max = 16,
	.tseg2_min = 1,
	.tseg2_max = 8,
	.sjw_max = 4,
	.brp_min = 1,
	.brp_max = 64,
	.brp_inc = 1,
};

static struct {
	spinlock_t lock; /* the bus: guards every device's counters and lose */
	struct net_device *dev[VCF_MAX_DEVS];
	struct kobject *kobj;
} vcf;

static struct vcf_priv *vcf_priv(const struct net_device *dev)
{
	return netdev_priv(dev);
}

/* Called with vcf.lock held. */
static void vcf_reset_counters(struct net_device *dev)
{
	vcf_priv(dev)->txerr = 0;
	vcf_priv(dev)->rxerr = 0;
}

static bool vcf_on_bus(const struct net_device *dev)
{
	const struct vcf_priv *p = vcf_priv(dev);

	return netif_running(dev) && netif_carrier_ok(dev) && p->can.state != CAN_STATE_BUS_OFF &&
	       p->can.state != CAN_STATE_STOPPED;
}

/* Called with vcf.lock held. */
static void vcf_deliver(const struct net_device *from, const struct can_frame *frame)
{
	int i;

	for (i = 0; i < ndevs; i++) {
		struct net_device *to = vcf.dev[i];
		struct can_frame *cf;
		struct sk_buff *skb;

		if (!to || to == from || !vcf_on_bus(to))
			continue;
		skb = alloc_can_skb(to, &cf);
		if (!skb) {
			to->stats.rx_dropped++;
			continue;
		}
		cf->can_id = frame->can_id;
		cf->len = frame->len;
		cf->len8_dlc = frame->len8_dlc;
		memcpy(cf->data, frame->data, sizeof(cf->data));
		to->stats.rx_packets++;
		if (!(frame->can_id & CAN_RTR_FLAG))
			to->stats.rx_bytes += frame->len;
		netif_rx(skb);
	}
}

static netdev_tx_t vcf_start_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct vcf_priv *p = vcf_priv(dev);
	struct can_frame frame;

	if (can_dropped_invalid_skb(dev, skb))
		return NETDEV_TX_OK;
	/* Read before the echo takes the buffer over. */
	memcpy(&frame, skb->data, sizeof(frame));

	spin_lock_bh(&vcf.lock);
	if (!vcf_on_bus(dev)) {
		/* A controller off the bus sends nothing. */
		dev->stats.tx_dropped++;
		kfree_skb(skb);
	} else if (p->can.ctrlmode & CAN_CTRLMODE_LISTENONLY) {
		dev->stats.tx_dropped++;
		kfree_skb(skb);
	} else if (p->lose) {
		/* Never acknowledged: no echo, as a controller gives up on it. */
		p->lose--;
		can_put_echo_skb(skb, dev, 0, 0);
		can_free_echo_skb(dev, 0, NULL);
		dev->stats.tx_errors++;
	} else {
		vcf_deliver(dev, &frame);
		can_put_echo_skb(skb, dev, 0, 0);
		dev->stats.tx_bytes += can_get_echo_skb(dev, 0, NULL);
		dev->stats.tx_packets++;
	}
	spin_unlock_bh(&vcf.lock);
	return NETDEV_TX_OK;
}

static int vcf_open(struct net_device *dev)
{
	int ret = open_candev(dev);

	if (ret)
		return ret;
	spin_lock_bh(&vcf.lock);
	vcf_reset_counters(dev);
	vcf_priv(dev)->can.state = CAN_STATE_ERROR_ACTIVE;
	spin_unlock_bh(&vcf.lock);
	netif_start_queue(dev);
	return 0;
}

static int vcf_stop(struct net_device *dev)
{
	netif_stop_queue(dev);
	close_candev(dev);
	spin_lock_bh(&vcf.lock);
	vcf_priv(dev)->can.state = CAN_STATE_STOPPED;
	vcf_reset_counters(dev);
	spin_unlock_bh(&vcf.lock);
	return 0;
}

static const struct net_device_ops vcf_netdev_ops = {
	.ndo_open = vcf_open,
	.ndo_stop = vcf_stop,
	.ndo_start_xmit = vcf_start_xmit,
	.ndo_change_mtu = can_change_mtu,
};

/* The kernel's restart (restart-ms or "ip link set DEV type can restart"). */
static int vcf_set_mode(struct net_device *dev, enum can_mode mode)
{
	if (mode != CAN_MODE_START)
		return -EOPNOTSUPP;
	spin_lock_bh(&vcf.lock);
	vcf_reset_counters(dev);
	vcf_priv(dev)->can.state = CAN_STATE_ERROR_ACTIVE;
	spin_unlock_bh(&vcf.lock);
	netif_wake_queue(dev);
	return 0;
}

static int vcf_set_bittiming(struct net_device *dev)
{
	return 0; /* nothing to program: the kernel keeps what it computed */
}

static int vcf_get_berr_counter(const struct net_device *dev, struct can_berr_counter *bec)
{
	spin_lock_bh(&vcf.lock);
	bec->txerr = vcf_priv(dev)->txerr;
	bec->rxerr = vcf_priv(dev)->rxerr;
	spin_unlock_bh(&vcf.lock);
	return 0;
}

static struct net_device *vcf_find(const char *name)
{
	int i;

	for (i = 0; i < ndevs; i++)
		if (vcf.dev[i] && !strcmp(vcf.dev[i]->name, name))
			return vcf.dev[i];
	return NULL;
}

static const char *const vcf_state_words[] = {
	[CAN_STATE_ERROR_ACTIVE] = "error-active",
	[CAN_STATE_ERROR_WARNING] = "error-warning",
	[CAN_STATE_ERROR_PASSIVE] = "error-passive",
	[CAN_STATE_BUS_OFF] = "bus-off",
	[CAN_STATE_STOPPED] = "stopped",
	[CAN_STATE_SLEEPING] = "sleeping",
};

/* The state that counters fall into, by the thresholds of ISO 11898-1. */
static enum can_state vcf_counter_state(unsigned int count)
{
	if (count >= 256)
		return CAN_STATE_BUS_OFF;
	if (count >= 128)
		return CAN_STATE_ERROR_PASSIVE;
	if (count >= 96)
		return CAN_STATE_ERROR_WARNING;
	return CAN_STATE_ERROR_ACTIVE;
}

static int vcf_set_state(struct net_device *dev, enum can_state state, unsigned int tx,
			 unsigned int rx)
{
	struct vcf_priv *p = vcf_priv(dev);
	enum can_state tx_state, rx_state;
	struct can_frame *cf;
	struct sk_buff *skb;
	int ret = 0;

	/* Only the transmit counter takes a controller off the bus. */
	if (tx > U16_MAX || rx > 255 || max(vcf_counter_state(tx), vcf_counter_state(rx)) != state)
		return -ERANGE;
	spin_lock_bh(&vcf.lock);
	if (!netif_running(dev) || p->can.state == CAN_STATE_STOPPED) {
		ret = -ENETDOWN;
	} else if (p->can.state == CAN_STATE_BUS_OFF) {
		ret = -EBUSY; /* only a restart leaves bus-off */
	} else {
		p->txerr = tx;
		p->rxerr = rx;
		if (state != p->can.state) {
			tx_state = tx >= rx ? state : CAN_STATE_ERROR_ACTIVE;
			rx_state = tx <= rx ? state : CAN_STATE_ERROR_ACTIVE;
			skb = alloc_can_err_skb(dev, &cf);
			can_change_state(dev, cf, tx_state, rx_state);
			if (skb && state != CAN_STATE_BUS_OFF) {
				cf->can_id |= CAN_ERR_CNT;
				cf->data[6] = min(tx, 255U);
				cf->data[7] = rx;
			}
			if (state == CAN_STATE_BUS_OFF)
				can_bus_off(dev);
			if (skb)
				netif_rx(skb);
		}
	}
	spin_unlock_bh(&vcf.lock);
	return ret;
}

static int vcf_error(struct net_device *dev, u32 class, const u8 *data, int len)
{
	struct can_frame *cf;
	struct sk_buff *skb;

	if (!class || class & ~CAN_ERR_MASK)
		return -EINVAL;
	if (!netif_running(dev))
		return -ENETDOWN;
	skb = alloc_can_err_skb(dev, &cf);
	if (!skb)
		return -ENOMEM;
	cf->can_id |= class;
	memcpy(cf->data, data, len);
	spin_lock_bh(&vcf.lock);
	/* Counted as a controller's driver counts what it reports. */
	if (class & (CAN_ERR_PROT | CAN_ERR_BUSERROR)) {
		vcf_priv(dev)->can.can_stats.bus_error++;
		dev->stats.rx_errors++;
	}
	if (class & CAN_ERR_LOSTARB) {
		vcf_priv(dev)->can.can_stats.arbitration_lost++;
		dev->stats.tx_errors++;
	}
	netif_rx(skb);
	spin_unlock_bh(&vcf.lock);
	return 0;
}

static int vcf_parse_state(const char *word, enum can_state *state)
{
	int s;

	for (s = CAN_STATE_ERROR_ACTIVE; s <= CAN_STATE_BUS_OFF; s++)
		if (!strcmp(word, vcf_state_words[s])) {
			*state = s;
			return 0;
		}
	return -EINVAL;
}

static ssize_t control_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf,
			     size_t count)
{
	char cmd[8], name[IFNAMSIZ], word[16];
	unsigned int a, b, d[8];
	struct net_device *dev;
	enum can_state state;
	u8 data[8];
	int n, i, ret;

	n = sscanf(buf, "%7s %15s", cmd, name);
	if (n != 2)
		return -EINVAL;
	rtnl_lock(); /* keeps the device and its up/down state still */
	dev = vcf_find(name);
	if (!dev) {
		ret = -ENODEV;
	} else if (!strcmp(cmd, "state")) {
		n = sscanf(buf, "%*s %*s %15s %u %u", word, &a, &b);
		ret = n == 3 && !vcf_parse_state(word, &state) ? vcf_set_state(dev, state, a, b)
							       : -EINVAL;
	} else if (!strcmp(cmd, "error")) {
		n = sscanf(buf, "%*s %*s %x %x %x %x %x %x %x %x %x", &a, &d[0], &d[1], &d[2],
			   &d[3], &d[4], &d[5], &d[6], &d[7]);
		ret = n >= 1 ? 0 : -EINVAL;
		memset(data, 0, sizeof(data));
		for (i = 0; i + 1 < n; i++) {
			if (d[i] > 0xff)
				ret = -EINVAL;
			data[i] = d[i];
		}
		if (!ret)
			ret = vcf_error(dev, a, data, n - 1);
	} else if (!strcmp(cmd, "lose")) {
		if (sscanf(buf, "%*s %*s %u", &a) == 1) {
			spin_lock_bh(&vcf.lock);
			vcf_priv(dev)->lose = a;
			spin_unlock_bh(&vcf.lock);
			ret = 0;
		} else {
			ret = -EINVAL;
		}
	} else {
		ret = -EINVAL;
	}
	rtnl_unlock();
	return ret ? ret : count;
}

static ssize_t control_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	ssize_t len = 0;
	int i;

	spin_lock_bh(&vcf.lock);
	for (i = 0; i < ndevs; i++) {
		const struct net_device *dev = vcf.dev[i];
		const struct vcf_priv *p;

		if (!dev)
			continue;
		p = vcf_priv(dev);
		len += sysfs_emit_at(buf, len, "%s %s %u %u %u\n", dev->name,
				     p->can.state < ARRAY_SIZE(vcf_state_words)
					     ? vcf_state_words[p->can.state]
					     : "unknown",
				     p->txerr, p->rxerr, p->lose);
	}
	spin_unlock_bh(&vcf.lock);
	return len;
}

static struct kobj_attribute control_attr = __ATTR(control, 0644, control_show, control_store);

static struct net_device *vcf_create(const char *name)
{
	struct net_device *dev;
	struct vcf_priv *p;
	int ret;

	dev = alloc_candev(sizeof(struct vcf_priv), 1);
	if (!dev)
		return ERR_PTR(-ENOMEM);
	strscpy(dev->name, name, IFNAMSIZ);
	dev->netdev_ops = &vcf_netdev_ops;
	dev->flags |= IFF_ECHO;
	p = netdev_priv(dev);
	p->can.state = CAN_STATE_STOPPED;
	p->can.clock.freq = VCF_CLOCK_HZ;
	p->can.bittiming_const = &vcf_bittiming_const;
	p->can.bitrate_max = VCF_BITRATE_MAX;
	p->can.do_set_bittiming = vcf_set_bittiming;
	p->can.do_set_mode = vcf_set_mode;
	p->can.do_get_berr_counter = vcf_get_berr_counter;
	p->can.ctrlmode_supported =
		CAN_CTRLMODE_LISTENONLY | CAN_CTRLMODE_3_SAMPLES | CAN_CTRLMODE_BERR_REPORTING;
	ret = register_candev(dev);
	if (ret) {
		free_candev(dev);
		return ERR_PTR(ret);
	}
	return dev;
}

static void vcf_remove_all(void)
{
	int i;

	for (i = 0; i < ndevs; i++) {
		if (!vcf.dev[i])
			continue;
		unregister_candev(vcf.dev[i]);
		free_candev(vcf.dev[i]);
		vcf.dev[i] = NULL;
	}
}

static int __init vcf_init(void)
{
	struct net_device *dev;
	int i, ret;

	if (ndevs < 1 || ndevs > VCF_MAX_DEVS)
		return -EINVAL;
	spin_lock_init(&vcf.lock);
	for (i = 0; i < ndevs; i++) {
		dev = vcf_create(names[i]);
		if (IS_ERR(dev)) {
			ret = PTR_ERR(dev);
			goto err_devs;
		}
		vcf.dev[i] = dev;
	}
	vcf.kobj = kobject_create_and_add("vcanfault", kernel_kobj);
	if (!vcf.kobj) {
		ret = -ENOMEM;
		goto err_devs;
	}
	ret = sysfs_create_file(vcf.kobj, &control_attr.attr);
	if (ret)
		goto err_kobj;
	return 0;

err_kobj:
	kobject_put(vcf.kobj);
err_devs:
	vcf_remove_all();
	return ret;
}

static void __exit vcf_exit(void)
{
	sysfs_remove_file(vcf.kobj, &control_attr.attr);
	kobject_put(vcf.kobj);
	vcf_remove_all();
}

module_init(vcf_init);
module_exit(vcf_exit);

MODULE_DESCRIPTION("CAN controllers that fail on demand, for the virtual controller");
MODULE_LICENSE("GPL");
